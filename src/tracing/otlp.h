// The OTLP/HTTP exporter: posts JSON-encoded ExportTraceServiceRequest bodies
// to a collector, configured by code and by the standard OTEL_EXPORTER_OTLP_*
// environment variables.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "httpc/httpc.h"
#include "tracing/span_data.h"

namespace orvane::tracing {

// Settings given in code; they win over the environment.
struct OtlpOptions {
  // "host:port" becomes https://host:port/v1/traces (http:// when insecure).
  // A full http:// or https:// URL is taken as the base and gets /v1/traces.
  // Empty: the endpoint comes from the environment (default https://localhost:4318).
  std::string endpoint;
  bool insecure = false;  // plain HTTP whatever the endpoint's scheme says
};

struct OtlpConfig {
  std::string url;  // where batches are posted
  httpc::Headers headers;
  std::chrono::milliseconds timeout{10000};
};

// Combines the options with OTEL_EXPORTER_OTLP_ENDPOINT (a base URL; the path
// /v1/traces is appended), OTEL_EXPORTER_OTLP_TRACES_ENDPOINT (used as it
// stands), OTEL_EXPORTER_OTLP[_TRACES]_INSECURE ("true" in any letter case),
// OTEL_EXPORTER_OTLP[_TRACES]_HEADERS and OTEL_EXPORTER_OTLP[_TRACES]_TIMEOUT
// (milliseconds). Fails on an endpoint that is not a usable URL or host:port.
errors::Result<OtlpConfig> ResolveOtlpConfig(const OtlpOptions& opts);

// "k1=v1,k2=v2" with URL-encoded values. Entries without "=", with an invalid
// name, a bad escape or a line break in the value are skipped.
httpc::Headers ParseOtlpHeaders(std::string_view text);

// The JSON body of one export request: spans grouped by resource and by scope.
std::string EncodeTraceRequest(const std::vector<SpanData>& spans);

class OtlpHttpExporter : public SpanExporter {
 public:
  explicit OtlpHttpExporter(OtlpConfig cfg) : cfg_(std::move(cfg)) {}
  // A non-2xx reply is an error; nothing is retried.
  errors::Status Export(const std::vector<SpanData>& spans, std::chrono::milliseconds timeout) override;
  const OtlpConfig& Config() const { return cfg_; }

 private:
  OtlpConfig cfg_;
};

errors::Result<std::unique_ptr<OtlpHttpExporter>> NewOtlpHttpExporter(const OtlpOptions& opts);

}  // namespace orvane::tracing
