// The least OpenTelemetry-style tracing the tool needs: a tracer provider with
// a resource and a batching processor, named tracers, and spans with
// attributes, status and recorded errors. With no provider installed the
// process-wide one is a no-op: its spans record nothing and cost almost nothing.
#pragma once

#include <chrono>
#include <concepts>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "tracing/batch.h"
#include "tracing/span_data.h"

namespace orvane::tracing {

// A handle on one span. Ends the span when destroyed (or assigned over) if
// End was not called. Every method may be called from any thread; a handle
// without a span (default-constructed, moved-from, or from a no-op tracer)
// ignores every call.
class Span {
 public:
  Span() = default;
  ~Span();
  Span(Span&&) noexcept = default;
  Span& operator=(Span&& other) noexcept;
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

  void SetAttribute(std::string_view key, std::string_view value);
  void SetAttribute(std::string_view key, const char* value) { SetAttribute(key, std::string_view(value)); }
  void SetAttribute(std::string_view key, const std::string& value) { SetAttribute(key, std::string_view(value)); }
  void SetAttribute(std::string_view key, bool value);
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  void SetAttribute(std::string_view key, I value) {
    setInt(key, static_cast<int64_t>(value));
  }

  // As in OpenTelemetry: kOk is final, kUnset is ignored, and the message is
  // kept only with kError.
  void SetStatus(StatusCode code, std::string_view message = {});
  // Adds the event "exception" with exception.message.
  void RecordError(std::string_view message);
  void RecordError(const errors::Error& err) { RecordError(err.message); }
  // Hands the span to the processor; later calls and changes are ignored.
  void End();

  bool IsRecording() const;
  // Invalid for a span that records nothing.
  SpanContext Context() const;

  struct State;

 private:
  friend class Tracer;
  explicit Span(std::shared_ptr<State> s) : state_(std::move(s)) {}
  void setInt(std::string_view key, int64_t value);

  std::shared_ptr<State> state_;
};

struct StartOptions {
  // The parent; an invalid context (the default) starts a new trace.
  SpanContext parent;
  std::vector<Attribute> attributes;
};

class Tracer {
 public:
  Tracer() = default;  // a no-op tracer
  Span Start(std::string_view name, StartOptions opts = {}) const;
  // Shorthand for a child of `parent`.
  Span StartChild(const Span& parent, std::string_view name, std::vector<Attribute> attributes = {}) const;
  const std::string& Name() const { return name_; }

 private:
  friend class TracerProvider;
  std::string name_;
  std::shared_ptr<const Resource> resource_;
  std::shared_ptr<BatchSpanProcessor> processor_;  // null: no-op
};

class TracerProvider {
 public:
  // A no-op provider.
  TracerProvider() = default;
  TracerProvider(Resource resource, std::unique_ptr<SpanExporter> exporter, BatchOptions opts = {});
  ~TracerProvider();
  TracerProvider(const TracerProvider&) = delete;
  TracerProvider& operator=(const TracerProvider&) = delete;

  Tracer GetTracer(std::string_view name) const;
  // Flushes queued spans and stops the exporter, waiting at most timeout.
  // Tracers obtained from it record nothing afterwards. Idempotent.
  errors::Status Shutdown(std::chrono::milliseconds timeout);
  bool IsNoop() const { return processor_ == nullptr; }
  uint64_t Dropped() const { return processor_ ? processor_->Dropped() : 0; }
  const Resource& GetResource() const { return *resource_; }

 private:
  std::shared_ptr<const Resource> resource_ = std::make_shared<const Resource>();
  std::shared_ptr<BatchSpanProcessor> processor_;
};

using TracerProviderPtr = std::shared_ptr<TracerProvider>;

// The process-wide provider; a shared no-op provider when none is set.
TracerProviderPtr GetTracerProvider();
// Replaces the process-wide provider (null restores the no-op one). The
// previous provider is not shut down here.
void SetTracerProvider(TracerProviderPtr provider);
// Restores the no-op provider only when `expected` is still the process-wide
// one, so a late shutdown cannot remove a provider installed after it.
bool ClearTracerProvider(const TracerProviderPtr& expected);

}  // namespace orvane::tracing
