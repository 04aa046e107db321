// Tracing set-up for the whole process, and the Claude Code plug-in directory
// shipped beside the executable.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "errors/errors.h"
#include "tracing/tracing.h"

namespace orvane::telemetry {

// Shuts the tracer provider of one set-up down, flushing queued spans (at most
// 5 seconds). An empty function stands for "none".
using ShutdownFunc = std::function<void()>;

inline constexpr char kTracerName[] = "orvane-cli";
inline constexpr char kDefaultServiceName[] = "orvane-cli";
inline constexpr char kSchemaURL[] = "https://opentelemetry.io/schemas/1.26.0";

// Sets tracing up from the environment. Without OTEL_EXPORTER_OTLP_ENDPOINT
// tracing stays off and the result is a function that does nothing. An
// unusable exporter setting fails with "otel exporter: <cause>" and leaves
// tracing off; start-up callers ignore the error. (Building the resource
// cannot fail here: a schema-URL conflict only drops the schema URL.)
errors::Result<ShutdownFunc> InitOTEL();

// Shuts the previous set-up down (when given), then points tracing at
// `endpoint` (host:port) or, when it is empty, leaves it off and returns no
// function.
errors::Result<ShutdownFunc> ConfigureOTEL(const ShutdownFunc& previous, const std::string& endpoint, bool insecure,
                                           const std::string& serviceName);

// The tracer "orvane-cli" of the current process-wide provider.
tracing::Tracer Tracer();

// The absolute path of the Claude Code plug-in directory of the running
// executable (symbolic links resolved), or "" when there is none: the first
// of PluginDirCandidates() that is a directory.
std::string PluginDir();
// <exe dir>/claude-plugin (the build tree) and
// <exe dir>/../share/orvane/claude-plugin (an installed orvane).
std::vector<std::string> PluginDirCandidates();

}  // namespace orvane::telemetry
