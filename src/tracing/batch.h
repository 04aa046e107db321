// Collects finished spans and hands them to an exporter in batches, on one
// export thread, so that ending a span never waits on the network.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "errors/errors.h"
#include "tracing/span_data.h"

namespace orvane::tracing {

// The usual OpenTelemetry SDK defaults.
struct BatchOptions {
  size_t max_queue_size = 2048;
  size_t max_export_batch_size = 512;
  std::chrono::milliseconds schedule_delay{5000};
  std::chrono::milliseconds export_timeout{30000};
};

class BatchSpanProcessor {
 public:
  BatchSpanProcessor(std::unique_ptr<SpanExporter> exporter, BatchOptions opts = {});
  // Shuts down with the default time limit when Shutdown was not called.
  ~BatchSpanProcessor();
  BatchSpanProcessor(const BatchSpanProcessor&) = delete;
  BatchSpanProcessor& operator=(const BatchSpanProcessor&) = delete;

  // Never blocks: the span is dropped when the queue is full or shut down.
  void OnEnd(SpanData span);
  // Exports what is queued within timeout, then stops the exporter and joins
  // the export thread: returns within timeout, or within export_timeout when
  // an export was already under way. Idempotent; an error tells that spans
  // were lost.
  errors::Status Shutdown(std::chrono::milliseconds timeout);
  bool IsShutdown() const;
  // Spans lost so far: queue full, ended after shutdown, or not exported in time.
  uint64_t Dropped() const;

  struct Worker;  // the state the export thread shares with its owner

 private:
  std::shared_ptr<Worker> worker_;
  std::thread thread_;
  std::mutex shutdown_mu_;  // serialises Shutdown callers; guards thread_ and shutdown_status_
  bool shut_down_ = false;
  errors::Status shutdown_status_;
};

}  // namespace orvane::tracing
