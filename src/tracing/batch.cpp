// Threads: the processor owns one export thread. Callers only push onto a
// bounded queue (TryPush, so a full queue drops the span instead of waiting);
// the export thread pops, gathers up to max_export_batch_size spans or waits
// schedule_delay, whichever comes first, and calls the exporter. Shutdown
// closes the queue, the thread exports what is left within the time limit and
// ends, and Shutdown joins it, always. An export cannot be cut short from
// outside (the HTTP client has no cancel), but every export is bounded by its
// own time limit (the exporter must give up once it passes): the last flush's
// is what is left of Shutdown's, and one already on the wire when Shutdown
// comes has export_timeout, so Shutdown ends within the longer of the two.
#include "tracing/batch.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "config/config.h"
#include "queue/queue.h"

namespace orvane::tracing {

namespace {
constexpr std::chrono::milliseconds kDestructorShutdownTimeout{5000};

using Clock = std::chrono::steady_clock;

bool debugEnabled() {
  static const bool enabled = config::Current()->debug;
  return enabled;
}
}  // namespace

struct BatchSpanProcessor::Worker {
  Worker(std::unique_ptr<SpanExporter> e, BatchOptions o)
      : queue(std::max<size_t>(o.max_queue_size, 1)), exporter(std::move(e)), opts(o) {
    opts.max_export_batch_size = std::clamp<size_t>(opts.max_export_batch_size, 1, queue.Capacity());
  }

  queue::Queue<SpanData> queue;
  std::unique_ptr<SpanExporter> exporter;  // touched by the export thread only
  BatchOptions opts;
  std::atomic<uint64_t> dropped{0};
  // Set once by Shutdown before the queue is closed: exports must end by then.
  std::atomic<Clock::rep> deadline{Clock::time_point::max().time_since_epoch().count()};

  std::mutex done_mu;  // guards done
  std::condition_variable done_cv;
  bool done = false;

  void exportBatch(std::vector<SpanData>& batch) {
    if (batch.empty()) return;
    auto timeout = opts.export_timeout;
    auto until = Clock::time_point(Clock::duration(deadline.load()));
    if (until != Clock::time_point::max()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) {
        dropped += batch.size();
        batch.clear();
        return;
      }
      timeout = std::min(timeout, left);
    }
    auto st = exporter->Export(batch, timeout);
    if (!st) {
      dropped += batch.size();
      if (debugEnabled()) std::fprintf(stderr, "[otel] export failed: %s\n", st.error().message.c_str());
    }
    batch.clear();
  }

  void run() {
    std::vector<SpanData> batch;
    batch.reserve(opts.max_export_batch_size);
    auto next = Clock::now() + opts.schedule_delay;
    for (;;) {
      SpanData item;
      auto now = Clock::now();
      auto st = queue.PopFor(item, next > now ? next - now : Clock::duration::zero());
      if (st == queue::PopStatus::kItem) {
        batch.push_back(std::move(item));
        if (batch.size() < opts.max_export_batch_size && Clock::now() < next) continue;
      } else if (st == queue::PopStatus::kTimeout && batch.empty()) {
        next = Clock::now() + opts.schedule_delay;
        continue;
      }
      exportBatch(batch);
      next = Clock::now() + opts.schedule_delay;
      if (st == queue::PopStatus::kClosed) break;
    }
    exporter->Shutdown();
    {
      std::lock_guard<std::mutex> lk(done_mu);
      done = true;
    }
    done_cv.notify_all();
  }
};

BatchSpanProcessor::BatchSpanProcessor(std::unique_ptr<SpanExporter> exporter, BatchOptions opts)
    : worker_(std::make_shared<Worker>(std::move(exporter), opts)) {
  thread_ = std::thread([w = worker_] { w->run(); });
}

BatchSpanProcessor::~BatchSpanProcessor() { (void)Shutdown(kDestructorShutdownTimeout); }

void BatchSpanProcessor::OnEnd(SpanData span) {
  if (!worker_->queue.TryPush(std::move(span))) worker_->dropped++;
}

errors::Status BatchSpanProcessor::Shutdown(std::chrono::milliseconds timeout) {
  std::lock_guard<std::mutex> lk(shutdown_mu_);
  if (shut_down_) return shutdown_status_;
  shut_down_ = true;
  auto until = Clock::now() + timeout;
  uint64_t dropped_before = worker_->dropped.load();
  worker_->deadline = until.time_since_epoch().count();
  worker_->queue.Close();
  bool finished;
  {
    std::unique_lock<std::mutex> dl(worker_->done_mu);
    finished = worker_->done_cv.wait_until(dl, until, [&] { return worker_->done; });
  }
  // An export already on the wire ends within its own limit.
  thread_.join();
  if (!finished)
    shutdown_status_ = errors::Fail("span export did not finish within " + std::to_string(timeout.count()) + " ms",
                                    errors::Kind::kTimeout);
  else if (uint64_t lost = worker_->dropped.load() - dropped_before; lost > 0)
    shutdown_status_ = errors::Fail(std::to_string(lost) + " spans were not exported", errors::Kind::kUnavailable);
  return shutdown_status_;
}

bool BatchSpanProcessor::IsShutdown() const { return worker_->queue.Closed(); }

uint64_t BatchSpanProcessor::Dropped() const { return worker_->dropped.load(); }

}  // namespace orvane::tracing
