// One tracer provider is active per process at a time. Each set-up installs a
// new provider as the process-wide one and returns the function that shuts
// exactly that provider down; the function also takes it out of service when
// it is still the installed one, so spans started afterwards cost nothing.
#include <strings.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "config/config.h"
#include "internal/telemetry/telemetry.h"
#include "tracing/otlp.h"

namespace orvane::telemetry {

namespace {

constexpr std::chrono::milliseconds kShutdownTimeout{5000};


// The layer's default resource with service.name, declared against the
// semantic conventions 1.26.0. Should the default resource ever name another
// schema, the merge drops the schema URL and keeps the attributes.
tracing::Resource serviceResource(const std::string& serviceName) {
  tracing::Resource service{{{"service.name", serviceName}}, kSchemaURL};
  return tracing::MergeResources(tracing::DefaultResource(), service);
}

ShutdownFunc install(std::unique_ptr<tracing::SpanExporter> exporter, const std::string& serviceName) {
  auto provider = std::make_shared<tracing::TracerProvider>(serviceResource(serviceName), std::move(exporter));
  tracing::SetTracerProvider(provider);
  return [provider] {
    tracing::ClearTracerProvider(provider);
    (void)provider->Shutdown(kShutdownTimeout);  // lost spans are not the caller's concern
  };
}

std::string effectiveServiceName(const std::string& name) { return name.empty() ? kDefaultServiceName : name; }

}  // namespace

errors::Result<ShutdownFunc> InitOTEL() {
  const config::Config& c = *config::Current();
  if (c.otelEndpoint.empty()) return ShutdownFunc([] {});
  tracing::OtlpOptions opts;
  opts.insecure = strcasecmp(c.otelInsecure.c_str(), "true") == 0;
  auto exporter = tracing::NewOtlpHttpExporter(opts);
  if (!exporter) return errors::Fail("otel exporter", exporter.error());
  return install(std::move(*exporter), effectiveServiceName(c.otelServiceName));
}

errors::Result<ShutdownFunc> ConfigureOTEL(const ShutdownFunc& previous, const std::string& endpoint, bool insecure,
                                           const std::string& serviceName) {
  if (previous) previous();
  if (endpoint.empty()) {
    tracing::SetTracerProvider(nullptr);
    return ShutdownFunc();
  }
  auto exporter = tracing::NewOtlpHttpExporter({.endpoint = endpoint, .insecure = insecure});
  if (!exporter) {
    tracing::SetTracerProvider(nullptr);
    return errors::Fail("otel exporter", exporter.error());
  }
  std::string service = effectiveServiceName(serviceName);
  ShutdownFunc shutdown = install(std::move(*exporter), service);
  std::fprintf(stderr, "[otel] Reconfigured: endpoint=%s insecure=%s service=%s\n", endpoint.c_str(),
               insecure ? "true" : "false", service.c_str());
  return shutdown;
}

tracing::Tracer Tracer() { return tracing::GetTracerProvider()->GetTracer(kTracerName); }

}  // namespace orvane::telemetry
