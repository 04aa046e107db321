#include <mutex>

#include "tracing/tracing.h"

#ifndef ORVANE_VERSION
#define ORVANE_VERSION "0.0.0"
#endif

namespace orvane::tracing {

Resource DefaultResource() {
  return Resource{{
                      {"telemetry.sdk.language", std::string("cpp")},
                      {"telemetry.sdk.name", std::string("orvane")},
                      {"telemetry.sdk.version", std::string(ORVANE_VERSION)},
                  },
                  ""};
}

Resource MergeResources(const Resource& base, const Resource& update, bool* schema_conflict) {
  Resource out = base;
  for (const auto& a : update.attributes) {
    bool replaced = false;
    for (auto& b : out.attributes)
      if (b.key == a.key) {
        b.value = a.value;
        replaced = true;
        break;
      }
    if (!replaced) out.attributes.push_back(a);
  }
  bool conflict = !base.schema_url.empty() && !update.schema_url.empty() && base.schema_url != update.schema_url;
  if (schema_conflict) *schema_conflict = conflict;
  out.schema_url = conflict ? std::string() : (update.schema_url.empty() ? base.schema_url : update.schema_url);
  return out;
}

TracerProvider::TracerProvider(Resource resource, std::unique_ptr<SpanExporter> exporter, BatchOptions opts)
    : resource_(std::make_shared<const Resource>(std::move(resource))),
      processor_(std::make_shared<BatchSpanProcessor>(std::move(exporter), opts)) {}

TracerProvider::~TracerProvider() = default;  // the processor shuts itself down with its last user

Tracer TracerProvider::GetTracer(std::string_view name) const {
  Tracer t;
  t.name_ = std::string(name);
  t.resource_ = resource_;
  t.processor_ = processor_;
  return t;
}

errors::Status TracerProvider::Shutdown(std::chrono::milliseconds timeout) {
  if (!processor_) return {};
  return processor_->Shutdown(timeout);
}

namespace {
// Never destroyed: a provider still installed at exit would otherwise flush
// from a static destructor, after the TLS and HTTP libraries have cleaned up.
// Flushing is the job of the shutdown function the set-up returned.
struct Global {
  std::mutex mu;  // guards provider
  TracerProviderPtr provider;
};
Global& global() {
  static Global* g = new Global;
  return *g;
}

const TracerProviderPtr& noopProvider() {
  static const TracerProviderPtr p = std::make_shared<TracerProvider>();
  return p;
}
}  // namespace

TracerProviderPtr GetTracerProvider() {
  Global& g = global();
  std::lock_guard<std::mutex> lk(g.mu);
  return g.provider ? g.provider : noopProvider();
}

void SetTracerProvider(TracerProviderPtr provider) {
  Global& g = global();
  TracerProviderPtr old;  // released outside the lock: its destructor may wait for an export
  std::lock_guard<std::mutex> lk(g.mu);
  old = std::move(g.provider);
  g.provider = std::move(provider);
}

bool ClearTracerProvider(const TracerProviderPtr& expected) {
  Global& g = global();
  TracerProviderPtr old;
  std::lock_guard<std::mutex> lk(g.mu);
  if (!expected || g.provider != expected) return false;
  old = std::move(g.provider);
  return true;
}

}  // namespace orvane::tracing
