/*
 * Runs the span pipeline end to end over an in-memory exporter. A tracer from the provider starts
 * spans, ending a span queues it, and the processor's export thread hands batches to the exporter,
 * which copies them into a Seen record that the test still holds. Most tests call Shutdown first,
 * which flushes the queue and joins that thread, and then read Seen without its lock. Checks made
 * while an export may still run go through Count, which takes it. The other cases cover option
 * defaults, span ids after a fork and the merging of resources.
 */
#include "tracing/tracing.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "support/sandbox.h"

namespace orvane::tracing {
namespace {

using namespace std::chrono_literals;

// What an in-memory exporter saw; shared so the test reads it after the
// processor (and its exporter) are gone.
struct Seen {
  std::mutex mu;  // guards everything below
  std::vector<SpanData> spans;
  std::vector<size_t> batch_sizes;
  bool shut_down = false;
  // While closed, Export waits until Open (a collector that does not answer).
  bool gate_open = true;
  // Waits on this release mu, so Open and Count can get in while an export hangs.
  std::condition_variable gate_cv;

  void Open() {
    {
      // The flag changes under mu so that an exporter between testing the flag and going to sleep
      // cannot miss the notify that follows.
      std::lock_guard<std::mutex> lk(mu);
      gate_open = true;
    }
    gate_cv.notify_all();
  }
  // Locks, so it can be polled while the export thread is inserting.
  size_t Count() {
    std::lock_guard<std::mutex> lk(mu);
    return spans.size();
  }
};

class MemoryExporter : public SpanExporter {
 public:
  explicit MemoryExporter(std::shared_ptr<Seen> seen) : seen_(std::move(seen)) {}
  // Keeps the contract: gives up once its time limit has passed.
  errors::Status Export(const std::vector<SpanData>& spans, std::chrono::milliseconds timeout) override {
    std::unique_lock<std::mutex> lk(seen_->mu);
    // An open gate passes at once, whatever the timeout. With a closed gate the result is the
    // flag's value when the time runs out, so a batch that times out leaves no trace in Seen.
    if (!seen_->gate_cv.wait_for(lk, timeout, [&] { return seen_->gate_open; }))
      return errors::Fail("collector did not answer", errors::Kind::kTimeout);
    // Both lists grow under one lock, one batch_sizes entry for each successful export, so the
    // sizes add up to spans.size().
    seen_->spans.insert(seen_->spans.end(), spans.begin(), spans.end());
    seen_->batch_sizes.push_back(spans.size());
    return {};
  }
  void Shutdown() override {
    std::lock_guard<std::mutex> lk(seen_->mu);
    seen_->shut_down = true;
  }

 private:
  std::shared_ptr<Seen> seen_;
};

// A provider whose spans land in `seen`; the schedule delay is long so that
// only a full batch or the shutdown exports, unless a test says otherwise.
std::shared_ptr<TracerProvider> memoryProvider(std::shared_ptr<Seen> seen, BatchOptions opts = {.schedule_delay = 1h}) {
  // A test that passes its own options replaces the whole default argument, not just the fields it
  // names. It has to repeat the 1h schedule_delay or it gets the processor's 5 s.
  return std::make_shared<TracerProvider>(Resource{{{"service.name", std::string("test")}}, ""},
                                          std::make_unique<MemoryExporter>(std::move(seen)), opts);
}

// Returns the first match as a pointer into attrs, so it holds only while that vector lives
// unchanged. Null means the key is absent.
const AttributeValue* attr(const std::vector<Attribute>& attrs, const std::string& key) {
  for (const auto& a : attrs)
    if (a.key == key) return &a.value;
  return nullptr;
}

TEST(Provider, NoopByDefaultAndReplaceable) {
  auto noop = GetTracerProvider();
  // The provider is global to the process, so this holds only if no earlier test left one
  // installed. That is why the test takes its own provider out again before it ends.
  ASSERT_TRUE(noop->IsNoop());
  Span s = noop->GetTracer("orvane-cli").Start("nothing", {.attributes = {{"k", "v"}}});
  EXPECT_FALSE(s.IsRecording());
  EXPECT_FALSE(s.Context().Valid());
  s.SetAttribute("x", 1);
  s.RecordError("ignored");
  s.End();

  auto seen = std::make_shared<Seen>();
  auto p = memoryProvider(seen);
  SetTracerProvider(p);
  EXPECT_EQ(GetTracerProvider(), p);
  // The temporary span ends with this statement, and it is the one span counted after the shutdown
  // below.
  EXPECT_TRUE(GetTracerProvider()->GetTracer("orvane-cli").Start("real").IsRecording());

  auto other = memoryProvider(std::make_shared<Seen>());
  EXPECT_FALSE(ClearTracerProvider(other));  // not the installed one: left alone
  EXPECT_EQ(GetTracerProvider(), p);
  EXPECT_TRUE(ClearTracerProvider(p));
  EXPECT_TRUE(GetTracerProvider()->IsNoop());
  // Clearing only uninstalled the provider. The test still owns p, whose queued span is delivered
  // by this flush.
  ASSERT_TRUE(p->Shutdown(5s));
  EXPECT_EQ(seen->Count(), 1u);
}

TEST(Span, RecordsAttributesStatusAndErrors) {
  auto seen = std::make_shared<Seen>();
  auto p = memoryProvider(seen);
  Tracer t = p->GetTracer("orvane-cli");
  Span s = t.Start("orvane.stream.start", {.attributes = {{"stream.id", "abc"}, {"stream.resumed", true}}});
  ASSERT_TRUE(s.IsRecording());
  s.SetAttribute("server.host", std::string("localhost:8080"));
  s.SetAttribute("http.status_code", 503);
  // 2^40 does not fit in 32 bits, so a value narrowed on the way to the exporter would show.
  s.SetAttribute("big", int64_t{1} << 40);
  s.SetAttribute("stream.id", "xyz");  // same key: replaced, not repeated
  s.RecordError(errors::Wrap("request failed", errors::New("connection refused")));
  s.SetStatus(StatusCode::kError, "HTTP 503");
  // Taken while the span is still recording, to compare with the ids that come out of the
  // exporter.
  SpanContext ctx = s.Context();
  s.End();
  EXPECT_FALSE(s.IsRecording());
  ASSERT_TRUE(p->Shutdown(5s));

  ASSERT_EQ(seen->spans.size(), 1u);
  const SpanData& d = seen->spans[0];
  EXPECT_EQ(d.name, "orvane.stream.start");
  EXPECT_EQ(d.scope, "orvane-cli");
  ASSERT_TRUE(d.resource);
  EXPECT_EQ(std::get<std::string>(*attr(d.resource->attributes, "service.name")), "test");
  EXPECT_EQ(d.context.trace_id, ctx.trace_id);
  EXPECT_EQ(d.context.span_id, ctx.span_id);
  EXPECT_EQ(d.context.trace_id.Hex().size(), 32u);
  EXPECT_EQ(d.context.span_id.Hex().size(), 16u);
  EXPECT_FALSE(d.parent_span_id.Valid());
  // Two attributes from Start and three new keys make five; the second stream.id overwrote the
  // first instead of adding a sixth.
  EXPECT_EQ(d.attributes.size(), 5u);
  EXPECT_EQ(std::get<std::string>(*attr(d.attributes, "stream.id")), "xyz");
  EXPECT_EQ(std::get<bool>(*attr(d.attributes, "stream.resumed")), true);
  EXPECT_EQ(std::get<std::string>(*attr(d.attributes, "server.host")), "localhost:8080");
  EXPECT_EQ(std::get<int64_t>(*attr(d.attributes, "http.status_code")), 503);
  EXPECT_EQ(std::get<int64_t>(*attr(d.attributes, "big")), int64_t{1} << 40);
  EXPECT_EQ(d.status, StatusCode::kError);
  EXPECT_EQ(d.status_message, "HTTP 503");
  ASSERT_EQ(d.events.size(), 1u);
  EXPECT_EQ(d.events[0].name, "exception");
  EXPECT_EQ(std::get<std::string>(*attr(d.events[0].attributes, "exception.message")),
            "request failed: connection refused");
  // 1.6e18 ns is 1.6e9 s after the Unix epoch. A start time in microseconds, or one counted from
  // boot, would fall far below it.
  EXPECT_GT(d.start_unix_nano, 1'600'000'000'000'000'000u);
  EXPECT_GE(d.end_unix_nano, d.start_unix_nano);
  EXPECT_GE(d.events[0].time_unix_nano, d.start_unix_nano);
  EXPECT_LE(d.events[0].time_unix_nano, d.end_unix_nano);
}

// Each case plays a list of SetStatus calls on one span. The rules are that Ok is final, Unset
// does not undo an earlier status, a later Error replaces an earlier one, and a message is kept
// only with Error. So Error "a" then Ok ends as Ok with an empty message.
TEST(Span, StatusRules) {
  struct Step {
    StatusCode code;
    const char* msg;
  };
  struct Case {
    std::vector<Step> steps;
    StatusCode want;
    std::string want_msg;
  };
  const std::vector<Case> cases = {
      {{{StatusCode::kError, "boom"}}, StatusCode::kError, "boom"},
      {{{StatusCode::kOk, "kept only for errors"}}, StatusCode::kOk, ""},
      {{{StatusCode::kOk, ""}, {StatusCode::kError, "late"}}, StatusCode::kOk, ""},
      {{{StatusCode::kError, "a"}, {StatusCode::kUnset, ""}}, StatusCode::kError, "a"},
      {{{StatusCode::kError, "a"}, {StatusCode::kError, "b"}}, StatusCode::kError, "b"},
      {{{StatusCode::kError, "a"}, {StatusCode::kOk, ""}}, StatusCode::kOk, ""},
      {{}, StatusCode::kUnset, ""},
  };
  auto seen = std::make_shared<Seen>();
  auto p = memoryProvider(seen);
  for (const auto& c : cases) {
    // The span ends when the loop body does, so spans are exported in case order. The comparison
    // by index below depends on that.
    Span s = p->GetTracer("t").Start("s");
    for (const auto& st : c.steps) s.SetStatus(st.code, st.msg);
  }
  ASSERT_TRUE(p->Shutdown(5s));
  ASSERT_EQ(seen->spans.size(), cases.size());
  for (size_t i = 0; i < cases.size(); i++) {
    EXPECT_EQ(seen->spans[i].status, cases[i].want) << "case " << i;
    EXPECT_EQ(seen->spans[i].status_message, cases[i].want_msg) << "case " << i;
  }
}

TEST(Span, ParentAndChildShareTheTrace) {
  auto seen = std::make_shared<Seen>();
  auto p = memoryProvider(seen);
  Tracer t = p->GetTracer("orvane-cli");
  Span root = t.Start("root");
  Span child = t.StartChild(root, "child", {{"n", 1}});
  // The other way to name a parent: by its context rather than by the span object, as StartChild
  // takes it.
  Span grandchild = t.Start("grandchild", {.parent = child.Context()});
  Span other = t.Start("other root");
  EXPECT_EQ(child.Context().trace_id, root.Context().trace_id);
  EXPECT_EQ(grandchild.Context().trace_id, root.Context().trace_id);
  EXPECT_NE(other.Context().trace_id, root.Context().trace_id);
  EXPECT_NE(child.Context().span_id, root.Context().span_id);
  grandchild.End();
  child.End();
  root.End();
  other.End();
  ASSERT_TRUE(p->Shutdown(5s));

  ASSERT_EQ(seen->spans.size(), 4u);
  std::map<std::string, SpanData> by;
  // Spans arrive in the order they ended, grandchild first, so they are looked up by name. The
  // four names differ, so none overwrites another.
  for (auto& s : seen->spans) by[s.name] = s;
  EXPECT_FALSE(by["root"].parent_span_id.Valid());
  EXPECT_FALSE(by["other root"].parent_span_id.Valid());
  EXPECT_EQ(by["child"].parent_span_id, by["root"].context.span_id);
  EXPECT_EQ(by["grandchild"].parent_span_id, by["child"].context.span_id);
}

TEST(Span, EndsOnceAndOnDestruction) {
  auto seen = std::make_shared<Seen>();
  auto p = memoryProvider(seen);
  Tracer t = p->GetTracer("t");
  {
    // This span meets three ends, two calls and its destructor, and must be exported once. What is
    // set between the calls must not reach the exported data either.
    Span s = t.Start("twice");
    s.End();
    s.SetAttribute("after.end", true);
    s.RecordError("after end");
    s.End();
  }
  { Span scoped = t.Start("scoped"); }
  Span a = t.Start("overwritten");
  a = t.Start("replacement");  // the overwritten span ends here
  // The move leaves a inert: the attribute set on it and its End must not touch the span, which
  // now belongs to moved.
  Span moved = std::move(a);
  a.SetAttribute("on.moved.from", 1);
  a.End();
  moved.SetAttribute("kept", 1);
  moved.End();
  ASSERT_TRUE(p->Shutdown(5s));

  std::vector<std::string> names;
  for (auto& s : seen->spans) names.push_back(s.name);
  // The order is that of the ends. "overwritten" comes before "replacement" because the assignment
  // ended it while the new span was still open.
  EXPECT_EQ(names, (std::vector<std::string>{"twice", "scoped", "overwritten", "replacement"}));
  EXPECT_TRUE(seen->spans[0].attributes.empty());
  EXPECT_TRUE(seen->spans[0].events.empty());
  ASSERT_EQ(seen->spans[3].attributes.size(), 1u);
  EXPECT_EQ(seen->spans[3].attributes[0].key, "kept");
}

TEST(BatchSpanProcessor, DefaultsAreTheSdkOnes) {
  // Tests that leave fields out of their BatchOptions run with these values.
  BatchOptions o;
  EXPECT_EQ(o.max_queue_size, 2048u);
  EXPECT_EQ(o.max_export_batch_size, 512u);
  EXPECT_EQ(o.schedule_delay, 5000ms);
  EXPECT_EQ(o.export_timeout, 30000ms);
}

TEST(BatchSpanProcessor, ShutdownDeliversQueuedSpansInBoundedBatches) {
  auto seen = std::make_shared<Seen>();
  // The queue of 100 holds all 35 spans even if no batch leaves before Shutdown, so none may be
  // dropped.
  auto p = memoryProvider(seen, {.max_queue_size = 100, .max_export_batch_size = 10, .schedule_delay = 1h});
  Tracer t = p->GetTracer("t");
  // Each temporary span ends at the semicolon and is queued there.
  for (int i = 0; i < 35; i++) t.Start("s" + std::to_string(i));
  ASSERT_TRUE(p->Shutdown(5s));
  EXPECT_EQ(seen->Count(), 35u);
  EXPECT_TRUE(seen->shut_down);
  size_t total = 0;
  // 35 spans at no more than 10 a batch need at least four exports, for instance 10, 10, 10 and 5.
  // The split depends on when the export thread wakes, so just the bound and the sum are checked.
  for (size_t n : seen->batch_sizes) {
    EXPECT_LE(n, 10u);
    total += n;
  }
  EXPECT_EQ(total, 35u);
  EXPECT_EQ(p->Dropped(), 0u);
  EXPECT_EQ(seen->spans.front().name, "s0");  // in the order they ended
  EXPECT_EQ(seen->spans.back().name, "s34");
}

TEST(BatchSpanProcessor, ExportsAfterTheScheduleDelayWithoutShutdown) {
  auto seen = std::make_shared<Seen>();
  auto p = memoryProvider(seen, {.schedule_delay = 50ms});
  // One span is far below the batch limit of 512, so the 50 ms delay is what sends it.
  p->GetTracer("t").Start("lonely").End();
  EXPECT_TRUE(testsupport::WaitFor([&] { return seen->Count() == 1; }));
  ASSERT_TRUE(p->Shutdown(5s));
}

TEST(BatchSpanProcessor, FullQueueDropsInsteadOfBlocking) {
  auto seen = std::make_shared<Seen>();
  seen->gate_open = false;  // the first export hangs until the gate opens
  auto p = memoryProvider(seen, {.max_queue_size = 4, .max_export_batch_size = 1, .schedule_delay = 1h});
  Tracer t = p->GetTracer("t");
  for (int i = 0; i < 50; i++) t.Start("s").End();  // would never return if ending waited for room
  // One span is stuck in the export, at most four wait in the queue.
  EXPECT_GE(p->Dropped(), 45u);
  // If the export thread takes a span while the loop runs, 50 - 1 - 4 = 45 are dropped. If it
  // takes none before the loop ends, the queue alone holds spans and 50 - 4 = 46 are dropped.
  EXPECT_LE(p->Dropped(), 46u);
  // The gate has to open before Shutdown, or the flush would wait on it until its time limit and
  // fail.
  seen->Open();
  ASSERT_TRUE(p->Shutdown(5s));
  // Each span is either exported or counted as dropped, so none goes missing unnoticed.
  EXPECT_EQ(seen->Count() + p->Dropped(), 50u);
}

// A collector that never answers: Shutdown ends within the limit of the
// export under way (the last flush's is what is left of Shutdown's own, one
// already on the wire has export_timeout), with the exporter shut down and the
// export thread joined, and says the spans were lost.
TEST(BatchSpanProcessor, ShutdownEndsWithinTheExportsLimitWhenTheCollectorNeverAnswers) {
  struct Case {
    const char* name;
    BatchOptions opts;
    bool exportUnderWay;  // started before Shutdown
    // The limit passed to Shutdown, and the longest the call may really take; the second is
    // generous to allow for slow machines.
    std::chrono::milliseconds shutdown, within;
  };
  const Case cases[] = {
      {"last flush", {.schedule_delay = 1h}, false, 200ms, 2s},
      {"export on the wire", {.schedule_delay = 10ms, .export_timeout = 600ms}, true, 100ms, 3s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto seen = std::make_shared<Seen>();
    // Set without the lock because the provider, and with it the export thread, does not exist
    // yet.
    seen->gate_open = false;
    auto p = memoryProvider(seen, c.opts);
    p->GetTracer("t").Start("stuck").End();
    if (c.exportUnderWay) std::this_thread::sleep_for(100ms);  // the schedule delay passes, the export starts
    const auto before = std::chrono::steady_clock::now();
    auto st = p->Shutdown(c.shutdown);
    const auto took = std::chrono::steady_clock::now() - before;
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(errors::Kind::kTimeout) || st.error().Is(errors::Kind::kUnavailable))
        << st.error().message;
    EXPECT_LT(took, c.within) << "shutdown outlived the export's limit";
    if (c.exportUnderWay) {
      // The export starts about 10 ms after the span ends and may run 600 ms. Shutdown is called
      // at about 100 ms, so some 510 ms remain, well past both this bound and Shutdown's own 100
      // ms.
      EXPECT_GE(took, 300ms) << "the export under way was not waited for";
    }
    {
      // Locked although Shutdown has returned, so that an export thread still running would show
      // as a failed check and not as a data race.
      std::lock_guard<std::mutex> lk(seen->mu);
      EXPECT_TRUE(seen->shut_down) << "the exporter was not shut down before Shutdown returned";
    }
    EXPECT_FALSE(p->Shutdown(5s)) << "a second shutdown reports the same outcome";
    EXPECT_EQ(seen->Count(), 0u);
  }
}

TEST(BatchSpanProcessor, NothingRecordedAfterShutdown) {
  auto seen = std::make_shared<Seen>();
  auto p = memoryProvider(seen);
  Tracer t = p->GetTracer("t");
  Span open = t.Start("open across shutdown");
  ASSERT_TRUE(p->Shutdown(5s));
  EXPECT_FALSE(t.Start("late").IsRecording());
  // Ending a span after the shutdown finds no queue to take it, so it counts as dropped.
  open.End();
  EXPECT_EQ(seen->Count(), 0u);
  // One and not two: "late" was not recording, so there was nothing to drop.
  EXPECT_EQ(p->Dropped(), 1u);
}

TEST(BatchSpanProcessor, SpansFromManyThreads) {
  auto seen = std::make_shared<Seen>();
  // The queue of 2048 is larger than the 4 * 250 + 1 = 1001 spans of this test, so nothing is
  // dropped even if the exporter falls behind.
  auto p = memoryProvider(seen, {.max_queue_size = 2048, .max_export_batch_size = 64, .schedule_delay = 1ms});
  Tracer t = p->GetTracer("t");
  Span parent = t.Start("parent");
  constexpr int kThreads = 4, kEach = 250;
  std::vector<std::thread> threads;
  // i is captured by value because the loop goes on changing it. The rest is captured by reference
  // and outlives the threads, which are joined below.
  for (int i = 0; i < kThreads; i++)
    threads.emplace_back([&, i] {
      for (int j = 0; j < kEach; j++) {
        Span s = t.StartChild(parent, "child", {{"thread", i}});
        s.SetAttribute("j", j);
        parent.SetAttribute("last.thread", i);  // one span touched from every thread
      }
    });
  for (auto& th : threads) th.join();
  parent.End();
  ASSERT_TRUE(p->Shutdown(5s));
  ASSERT_EQ(seen->Count() + p->Dropped(), size_t{kThreads * kEach + 1});
  EXPECT_EQ(p->Dropped(), 0u);
  std::set<std::string> ids;
  // Equal sizes mean that no span id was drawn twice, within a thread or between threads.
  for (auto& s : seen->spans) ids.insert(s.context.span_id.Hex());
  EXPECT_EQ(ids.size(), seen->spans.size());
}

TEST(Span, ForkedChildDrawsIdsOfItsOwn) {
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
  // The child of a fork from a process with threads (the provider's exporter)
  // may only make async-signal-safe calls; ThreadSanitizer's runtime holds
  // that strictly and the child hangs in it about four times in six here. The
  // g++ and AddressSanitizer builds run this case.
  GTEST_SKIP() << "fork from a threaded process under ThreadSanitizer";
#endif
#endif
  auto seen = std::make_shared<Seen>();
  auto p = memoryProvider(seen);
  Tracer t = p->GetTracer("t");
  // Draws an id before the fork, so the child inherits a source already in use. Without this the
  // child could simply seed a new one, and the test would prove nothing.
  t.Start("warms this thread's id source").End();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    std::string id = t.Start("in child").Context().span_id.Hex();
    (void)!write(fds[1], id.data(), id.size());
    // Leaves without running destructors or the test framework's exit code, which belong to the
    // parent. fork copied only the calling thread, so the child has no export thread to join.
    _exit(0);
  }
  // With the parent's write end closed, a child that dies without writing gives end of file at
  // once and not a 5 s wait.
  close(fds[1]);
  std::string parent_id = t.Start("in parent").Context().span_id.Hex();
  char buf[64] = {};
  ssize_t n = 0;
  pollfd pf{fds[0], POLLIN, 0};
  // If the child hangs, poll times out, n stays 0 and the check on its length fails.
  if (poll(&pf, 1, 5000) == 1) n = read(fds[0], buf, sizeof buf);
  close(fds[0]);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  // A span id is 8 bytes, so 16 hex digits. A pipe write this short is atomic, so a single read
  // gets it whole.
  ASSERT_EQ(n, 16);
  EXPECT_NE(std::string(buf, 16), parent_id);
}

TEST(Resource, Merge) {
  Resource base = DefaultResource();
  EXPECT_EQ(base.schema_url, "");
  ASSERT_NE(attr(base.attributes, "telemetry.sdk.name"), nullptr);
  ASSERT_NE(attr(base.attributes, "telemetry.sdk.language"), nullptr);
  ASSERT_NE(attr(base.attributes, "telemetry.sdk.version"), nullptr);

  // On a shared key the update's value wins. For the schema URL, an empty one gives way to the
  // other and equal ones are kept, while two different ones leave it empty and report a conflict.
  struct Case {
    std::string base_url, update_url, want_url;
    bool want_conflict;
  };
  for (const auto& c : std::vector<Case>{{"", "https://s/1.26.0", "https://s/1.26.0", false},
                                         {"https://s/1.26.0", "", "https://s/1.26.0", false},
                                         {"https://s/1.26.0", "https://s/1.26.0", "https://s/1.26.0", false},
                                         {"https://s/1.20.0", "https://s/1.26.0", "", true}}) {
    Resource b{{{"service.name", std::string("old")}, {"host", std::string("h")}}, c.base_url};
    Resource u{{{"service.name", std::string("new")}}, c.update_url};
    // Starts as the opposite of the expected answer, so MergeResources has to write it in both
    // outcomes for the check to pass.
    bool conflict = !c.want_conflict;
    Resource m = MergeResources(b, u, &conflict);
    EXPECT_EQ(m.schema_url, c.want_url);
    EXPECT_EQ(conflict, c.want_conflict);
    ASSERT_EQ(m.attributes.size(), 2u);
    EXPECT_EQ(std::get<std::string>(*attr(m.attributes, "service.name")), "new");
    EXPECT_EQ(std::get<std::string>(*attr(m.attributes, "host")), "h");
  }
}

}  // namespace
}  // namespace orvane::tracing
