/*
 * Creates spans, collects their changes and hands each finished one to the batch processor.
 * Tracer::Start fills a Span::State with fresh random ids and the start time; the setters then
 * change its data under the state's mutex until End moves that data out and passes it to OnEnd.
 * After that the ended flag turns later changes into no-ops, while the context stays readable. A
 * Span without a state ignores its calls, which is how no-op tracers work.
 */
#include <openssl/rand.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>

#include "tracing/tracing.h"

namespace orvane::tracing {

namespace {

template <size_t N>
bool anyNonZero(const std::array<uint8_t, N>& b) {
  for (uint8_t x : b)
    if (x) return true;
  return false;
}

template <size_t N>
std::string hex(const std::array<uint8_t, N>& b) {
  static const char* digits = "0123456789abcdef";
  std::string out(2 * N, '0');
  for (size_t i = 0; i < N; i++) {
    // The high four bits come first, so byte 0xAF prints as "af".
    out[2 * i] = digits[b[i] >> 4];
    out[2 * i + 1] = digits[b[i] & 15];
  }
  return out;
}

// Ids come from the system's cryptographic source, drawn in blocks per thread:
// one RAND_bytes call per id costs more than the rest of a span. A forked
// child must not hand out the ids its parent still holds, so a fork empties
// every pool (the generation changes).
std::atomic<uint64_t> fork_generation{0};

struct IdPool {
  std::array<uint8_t, 1024> bytes;
  // Starts as fully used, so a thread's first request fills the pool.
  size_t used = sizeof(bytes);
  uint64_t generation = 0;
};

// Hands out the next n bytes of this thread's pool and needs no lock for that. n must not exceed
// the pool's 1024 bytes, since a single refill has to cover it.
void randomBytes(uint8_t* out, size_t n) {
  static std::once_flag once;
  std::call_once(once, [] { pthread_atfork(nullptr, nullptr, [] { fork_generation.fetch_add(1); }); });
  thread_local IdPool pool;
  uint64_t gen = fork_generation.load(std::memory_order_relaxed);
  // A remainder that is too short is thrown away: with 1020 bytes used and 8 wanted, the last 4
  // are dropped and the pool is filled anew.
  if (pool.generation != gen || pool.bytes.size() - pool.used < n) {
    // RAND_bytes reports success as 1. On failure the bytes come from std::random_device, so that
    // starting a span does not depend on OpenSSL.
    if (RAND_bytes(pool.bytes.data(), static_cast<int>(pool.bytes.size())) != 1) {
      std::random_device rd;
      for (auto& x : pool.bytes) x = static_cast<uint8_t>(rd());
    }
    pool.used = 0;
    pool.generation = gen;
  }
  std::memcpy(out, pool.bytes.data() + pool.used, n);
  pool.used += n;
}

// An all-zero id is invalid in OpenTelemetry: draw again in that (unlikely) case.
template <size_t N>
void randomId(std::array<uint8_t, N>& b) {
  do randomBytes(b.data(), N);
  while (!anyNonZero(b));
}

uint64_t nowUnixNano() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

}  // namespace

bool TraceId::Valid() const { return anyNonZero(bytes); }
std::string TraceId::Hex() const { return hex(bytes); }
bool SpanId::Valid() const { return anyNonZero(bytes); }
std::string SpanId::Hex() const { return hex(bytes); }

struct Span::State {
  std::shared_ptr<BatchSpanProcessor> processor;
  SpanContext context;  // fixed at start, read without the lock
  std::mutex mu;        // guards data and ended
  SpanData data;
  bool ended = false;
};

Span::~Span() { End(); }

Span& Span::operator=(Span&& other) noexcept {
  if (this != &other) {
    // The old span must end before its state is replaced. Without the self-check, assigning a span
    // to itself would end it.
    End();
    state_ = std::move(other.state_);
  }
  return *this;
}

namespace {
// Keeps keys unique: a known key takes the new value in its old place. It does no locking, so
// callers hold the state's mutex, except Start, whose state no other thread can see yet.
void setAttr(std::vector<Attribute>& attrs, std::string_view key, AttributeValue v) {
  for (auto& a : attrs)
    if (a.key == key) {
      a.value = std::move(v);
      return;
    }
  attrs.push_back({std::string(key), std::move(v)});
}
}  // namespace

void Span::SetAttribute(std::string_view key, std::string_view value) {
  if (!state_) return;
  std::lock_guard<std::mutex> lk(state_->mu);
  // Once ended, the data has been moved away, so the flag must be checked under the same lock that
  // End takes.
  if (!state_->ended) setAttr(state_->data.attributes, key, std::string(value));
}

void Span::SetAttribute(std::string_view key, bool value) {
  if (!state_) return;
  std::lock_guard<std::mutex> lk(state_->mu);
  if (!state_->ended) setAttr(state_->data.attributes, key, value);
}

void Span::setInt(std::string_view key, int64_t value) {
  if (!state_) return;
  std::lock_guard<std::mutex> lk(state_->mu);
  if (!state_->ended) setAttr(state_->data.attributes, key, value);
}

void Span::SetStatus(StatusCode code, std::string_view message) {
  if (!state_ || code == StatusCode::kUnset) return;
  std::lock_guard<std::mutex> lk(state_->mu);
  auto& d = state_->data;
  // An error can still become kOk, which also clears its message, but after kOk a later kError is
  // ignored.
  if (state_->ended || d.status == StatusCode::kOk) return;
  d.status = code;
  d.status_message = code == StatusCode::kError ? std::string(message) : std::string();
}

void Span::RecordError(std::string_view message) {
  if (!state_) return;
  // Built before the lock is taken, to keep the locked part short. The span's status is left
  // alone; callers set it separately.
  Event ev{"exception", nowUnixNano(), {{"exception.message", std::string(message)}}};
  std::lock_guard<std::mutex> lk(state_->mu);
  if (!state_->ended) state_->data.events.push_back(std::move(ev));
}

void Span::End() {
  if (!state_) return;
  SpanData done;
  {
    // The flag and the move share one locked step, so of several threads calling End only the
    // first delivers the span. OnEnd runs after the lock is released, so the processor's work does
    // not block other users of this span.
    std::lock_guard<std::mutex> lk(state_->mu);
    if (state_->ended) return;
    state_->ended = true;
    state_->data.end_unix_nano = nowUnixNano();
    done = std::move(state_->data);
  }
  state_->processor->OnEnd(std::move(done));
}

bool Span::IsRecording() const {
  if (!state_) return false;
  std::lock_guard<std::mutex> lk(state_->mu);
  return !state_->ended;
}

// Reads the state's own copy, not the one in data, so an ended span can still serve as a parent.
SpanContext Span::Context() const { return state_ ? state_->context : SpanContext{}; }

Span Tracer::Start(std::string_view name, StartOptions opts) const {
  if (!processor_ || processor_->IsShutdown()) return Span();
  auto s = std::make_shared<Span::State>();
  s->processor = processor_;
  // Both parent ids must be non-zero. Otherwise the span gets a new trace id and its parent id
  // stays zero, which marks it as a root.
  if (opts.parent.Valid()) {
    s->context.trace_id = opts.parent.trace_id;
    s->data.parent_span_id = opts.parent.span_id;
  } else {
    randomId(s->context.trace_id.bytes);
  }
  randomId(s->context.span_id.bytes);
  auto& d = s->data;
  d.context = s->context;
  d.name = std::string(name);
  d.scope = name_;
  d.resource = resource_;
  d.attributes.reserve(opts.attributes.size());
  // Going through setAttr collapses duplicate keys: a=1, a=2 leaves only a=2.
  for (auto& a : opts.attributes) setAttr(d.attributes, a.key, std::move(a.value));
  // Taken last, so the set-up above does not count towards the span's duration.
  d.start_unix_nano = nowUnixNano();
  return Span(std::move(s));
}

// A parent that records nothing has an invalid context, so the child then starts a trace of its
// own.
Span Tracer::StartChild(const Span& parent, std::string_view name, std::vector<Attribute> attributes) const {
  return Start(name, {.parent = parent.Context(), .attributes = std::move(attributes)});
}

}  // namespace orvane::tracing
