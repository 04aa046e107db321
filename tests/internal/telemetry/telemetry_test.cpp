/*
 * Drives the tracing setup from outside: each exporting test starts a small HTTP collector as a
 * separate process, points the OTEL variables or ConfigureOTEL at it, ends a span, shuts down and
 * reads back the request that arrived. The tracer provider is global, so a test that switches
 * tracing on also calls the shutdown function or has ConfigureOTEL replace the provider. The last
 * part leaves tracing aside: it runs a copied executable through various links to see which plugin
 * directory it finds.
 */
#include "internal/telemetry/telemetry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "jsonutil/jsonutil.h"
#include "proc/proc.h"
#include "support/peer.h"
#include "support/sandbox.h"
#include "tracing/otel_env.h"

namespace orvane::telemetry {
namespace {

namespace fs = std::filesystem;
using jsonutil::json;
using testsupport::OtelEnv;
using testsupport::Peer;
using testsupport::Sandbox;

// The next request the collector saw, or null when none came in time.
json nextRequest(Peer& collector, int timeout_ms = 5000) {
  // The collector reports each request as one line of JSON. An empty line here means the time ran
  // out, and the null made of it lets a test assert that nothing was sent.
  std::string line = collector.ReadLine(timeout_ms);
  if (line.empty()) return nullptr;
  auto j = jsonutil::Parse(line);
  // A line that does not parse comes back as a JSON string, so the failing assertion can still
  // print what was received.
  return j ? *j : json(line);
}

// OTLP writes attributes as a list of key and value objects, not as a map, hence the search. The
// result is still the typed wrapper, such as {"stringValue": "stop"}, and null when the key is
// absent.
json attrValue(const json& attrs, const std::string& key) {
  for (const auto& a : attrs)
    if (a["key"] == key) return a["value"];
  return nullptr;
}

// Flattens the resource, scope and span levels in the order received. Comparing the result with a
// one-element vector therefore also proves that no other span came along.
std::vector<std::string> spanNames(const json& request) {
  std::vector<std::string> out;
  for (const auto& rs : request["body"]["resourceSpans"])
    for (const auto& ss : rs["scopeSpans"])
      for (const auto& sp : ss["spans"]) out.push_back(sp["name"]);
  return out;
}

// Reads the first resource only. A missing attribute, or one that is not a string value, gives an
// empty string.
std::string serviceName(const json& request) {
  json v = attrValue(request["body"]["resourceSpans"][0]["resource"]["attributes"], "service.name");
  return v.is_object() ? v.value("stringValue", "") : "";
}

std::string local(const Peer& collector) { return "127.0.0.1:" + collector.Ready(); }

TEST(InitOTEL, NoEndpointLeavesTracingOff) {
  Sandbox sb;
  OtelEnv env;
  Peer collector("otlp-receiver.js");
  // Only the generic endpoint switches tracing on; the others alone do not.
  env.Set("OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "http://" + local(collector) + "/v1/traces");
  env.Set("OTEL_SERVICE_NAME", "ignored");
  auto shutdown = InitOTEL();
  ASSERT_TRUE(shutdown) << shutdown.error().message;
  // Two checks on purpose: the outer value says that setup succeeded, the inner one that there is
  // a function to call. Callers may thus call the result of a successful InitOTEL even with
  // tracing off.
  ASSERT_TRUE(*shutdown) << "a do-nothing function, not none";
  EXPECT_TRUE(tracing::GetTracerProvider()->IsNoop());
  {
    tracing::Span s = Tracer().Start("orvane.hook", {.attributes = {{"hook.type", "stop"}}});
    EXPECT_FALSE(s.IsRecording());
  }
  (*shutdown)();
  // Proving that nothing arrives always costs the full wait, so it is kept to half a second
  // instead of the usual five.
  EXPECT_EQ(nextRequest(collector, 500), nullptr);
}

TEST(InitOTEL, ExportsToTheCollectorOfTheEnvironment) {
  struct Case {
    const char* service_env;  // nullptr: unset
    std::string want;
  };
  // An empty service name counts as unset: both of the last two cases fall back to orvane-cli.
  for (const auto& c : std::vector<Case>{{"hook-tracer", "hook-tracer"}, {"", "orvane-cli"}, {nullptr, "orvane-cli"}}) {
    Sandbox sb;
    OtelEnv env;
    Peer collector("otlp-receiver.js");
    env.Set("OTEL_EXPORTER_OTLP_ENDPOINT", "http://" + local(collector));
    if (c.service_env) env.Set("OTEL_SERVICE_NAME", c.service_env);
    auto shutdown = InitOTEL();
    ASSERT_TRUE(shutdown) << shutdown.error().message;
    {
      // The span has no explicit End. Leaving the block ends it, and it must have ended before the
      // shutdown to be part of what is flushed.
      tracing::Span s = Tracer().Start("orvane.hook", {.attributes = {{"hook.type", "session-start"}}});
      EXPECT_TRUE(s.IsRecording());
    }
    (*shutdown)();  // the five-second schedule has not come: this is what sends it
    // Shutdown also puts the do-nothing provider back, so a span started later is not recorded
    // instead of going to an exporter that is closed.
    EXPECT_TRUE(tracing::GetTracerProvider()->IsNoop());
    EXPECT_FALSE(Tracer().Start("after shutdown").IsRecording());

    json req = nextRequest(collector);
    ASSERT_TRUE(req.is_object()) << "nothing received";
    // The generic endpoint is a base address: the signal's path is appended to it. The traces
    // endpoint in the next test is taken without that.
    EXPECT_EQ(req["url"], "/v1/traces");
    EXPECT_EQ(serviceName(req), c.want);
    const json& rs = req["body"]["resourceSpans"][0];
    EXPECT_EQ(rs["schemaUrl"], "https://opentelemetry.io/schemas/1.26.0");
    EXPECT_EQ(rs["scopeSpans"][0]["scope"]["name"], "orvane-cli");
    EXPECT_EQ(spanNames(req), std::vector<std::string>{"orvane.hook"});
    EXPECT_EQ(attrValue(rs["scopeSpans"][0]["spans"][0]["attributes"], "hook.type"),
              json({{"stringValue", "session-start"}}));
  }
}

TEST(InitOTEL, TracesEndpointIsUsedAsItStandsAndHeadersAreSent) {
  Sandbox sb;
  OtelEnv env;
  Peer collector("otlp-receiver.js");
  // Both variables are needed here. The generic one alone decides whether tracing is on, while the
  // traces one decides where the spans go; had the generic address been used, the collector would
  // receive nothing.
  env.Set("OTEL_EXPORTER_OTLP_ENDPOINT", "http://127.0.0.1:1");  // switches tracing on; the next wins
  env.Set("OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "http://" + local(collector) + "/custom/traces");
  // Commas separate the headers and the values are percent-decoded, so Bearer%20tok must arrive as
  // "Bearer tok".
  env.Set("OTEL_EXPORTER_OTLP_HEADERS", "authorization=Bearer%20tok,x-team=core");
  auto shutdown = InitOTEL();
  ASSERT_TRUE(shutdown) << shutdown.error().message;
  Tracer().Start("one").End();
  (*shutdown)();
  json req = nextRequest(collector);
  ASSERT_TRUE(req.is_object()) << "nothing received";
  EXPECT_EQ(req["url"], "/custom/traces");
  EXPECT_EQ(req["headers"]["authorization"], "Bearer tok");
  EXPECT_EQ(req["headers"]["x-team"], "core");
}

TEST(InitOTEL, InsecureOnlyForTrue) {
  struct Case {
    std::string insecure;
    bool plain_http;
  };
  // The value is compared with "true" regardless of case. Other common ways of saying yes, such as
  // 1, leave TLS on.
  for (const auto& c : std::vector<Case>{{"TRUE", true}, {"true", true}, {"1", false}, {"yes", false}}) {
    Sandbox sb;
    OtelEnv env;
    Peer collector("otlp-receiver.js");  // speaks plain HTTP only
    // The scheme says https in every case, so only the insecure variable can bring the exporter
    // down to plain HTTP.
    env.Set("OTEL_EXPORTER_OTLP_ENDPOINT", "https://" + local(collector));
    env.Set("OTEL_EXPORTER_OTLP_INSECURE", c.insecure);
    auto shutdown = InitOTEL();
    ASSERT_TRUE(shutdown) << shutdown.error().message;
    Tracer().Start("one").End();
    (*shutdown)();
    // With TLS on, the export itself cannot succeed against this collector. It reports the first
    // byte it saw instead of a parsed request, which is enough to tell a handshake from an HTTP
    // request line.
    json got = nextRequest(collector);
    if (c.plain_http) {
      EXPECT_EQ(got["url"], "/v1/traces") << c.insecure << ": " << got.dump();
    } else {
      // A TLS handshake opens with a record of type 22.
      EXPECT_EQ(got.value("firstByte", -1), 22) << c.insecure << ": " << got.dump();
    }
  }
}

TEST(InitOTEL, UnusableEndpointIsAnExporterError) {
  Sandbox sb;
  OtelEnv env;
  // Without a scheme the text before the colon is no protocol the exporter knows. ConfigureOTEL
  // accepts this same form, because there the insecure flag takes the scheme's place.
  env.Set("OTEL_EXPORTER_OTLP_ENDPOINT", "localhost:4318");  // no scheme
  auto shutdown = InitOTEL();
  ASSERT_FALSE(shutdown);
  EXPECT_TRUE(shutdown.error().message.starts_with("otel exporter: OTEL_EXPORTER_OTLP_ENDPOINT: invalid endpoint"))
      << shutdown.error().message;
  // The message has a prefix naming the exporter, while the original error stays reachable as the
  // cause and its kind can still be asked for with Is.
  ASSERT_TRUE(shutdown.error().cause);
  EXPECT_TRUE(shutdown.error().Is(errors::Kind::kInvalid));
  EXPECT_TRUE(tracing::GetTracerProvider()->IsNoop());
}

TEST(ConfigureOTEL, PrintsTheReconfiguredLine) {
  struct Case {
    std::string endpoint;
    bool insecure;
    std::string service;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"localhost:4318", true, "", "[otel] Reconfigured: endpoint=localhost:4318 insecure=true service=orvane-cli\n"},
      {"collector.example:4318", false, "svc", "[otel] Reconfigured: endpoint=collector.example:4318 insecure=false service=svc\n"},
  };
  for (const auto& c : cases) {
    Sandbox sb;
    OtelEnv env;
    // Only the ConfigureOTEL call is captured, so the comparison below covers all that it prints
    // and nothing from the shutdown.
    testing::internal::CaptureStderr();
    auto shutdown = ConfigureOTEL(nullptr, c.endpoint, c.insecure, c.service);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(shutdown) << shutdown.error().message;
    EXPECT_EQ(err, c.want);
    ASSERT_TRUE(*shutdown);
    // No collector is started in this test: installing the provider does not depend on one
    // answering.
    EXPECT_FALSE(tracing::GetTracerProvider()->IsNoop());
    (*shutdown)();  // no span was started: nothing to send
    EXPECT_TRUE(tracing::GetTracerProvider()->IsNoop());
  }
}

TEST(ConfigureOTEL, MovesTracingToAnotherCollector) {
  Sandbox sb;
  OtelEnv env;
  Peer first("otlp-receiver.js"), second("otlp-receiver.js");
  testing::internal::CaptureStderr();
  auto one = ConfigureOTEL(nullptr, local(first), true, "");
  ASSERT_TRUE(one) << one.error().message;
  Tracer().Start("to-first").End();
  // Handing over the first shutdown function makes ConfigureOTEL run it, and that flushes
  // "to-first" to the old collector. The test never calls it itself.
  auto two = ConfigureOTEL(*one, local(second), true, "renamed");
  ASSERT_TRUE(two) << two.error().message;
  Tracer().Start("to-second").End();
  (*two)();
  // Ends the capture and drops the text; the reconfigured line has its own test.
  testing::internal::GetCapturedStderr();

  json a = nextRequest(first);
  EXPECT_EQ(spanNames(a), std::vector<std::string>{"to-first"}) << "the previous provider flushed on replacement";
  EXPECT_EQ(serviceName(a), "orvane-cli");
  EXPECT_EQ(a["url"], "/v1/traces");
  json b = nextRequest(second);
  EXPECT_EQ(spanNames(b), std::vector<std::string>{"to-second"});
  EXPECT_EQ(serviceName(b), "renamed");
  // The first collector got its one request during the replacement. A second one would mean that
  // the old exporter was still alive.
  EXPECT_EQ(nextRequest(first, 300), nullptr);
}

TEST(ConfigureOTEL, EmptyEndpointShutsThePreviousDownAndReturnsNone) {
  Sandbox sb;
  OtelEnv env;
  Peer collector("otlp-receiver.js");
  env.Set("OTEL_EXPORTER_OTLP_ENDPOINT", "http://" + local(collector));
  auto init = InitOTEL();
  ASSERT_TRUE(init) << init.error().message;
  int calls = 0;
  // Wraps the real shutdown function to count its calls while still flushing. It holds references
  // to locals, so it must not outlive this test.
  ShutdownFunc previous = [&] {
    calls++;
    (*init)();
  };
  Tracer().Start("before").End();
  testing::internal::CaptureStderr();
  auto off = ConfigureOTEL(previous, "", false, "svc");
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(off) << off.error().message;
  // Success with an empty function inside, unlike InitOTEL, which returns a callable one when
  // tracing is off. Callers have to test the inner value before calling it.
  EXPECT_FALSE(*off) << "no function when tracing is switched off";
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(err, "");
  EXPECT_TRUE(tracing::GetTracerProvider()->IsNoop());
  EXPECT_FALSE(Tracer().Start("after").IsRecording());
  // The span recorded before switching off is still delivered: off means flush and close, not
  // discard.
  EXPECT_EQ(spanNames(nextRequest(collector)), std::vector<std::string>{"before"});
}

TEST(ConfigureOTEL, BadEndpointLeavesTracingOff) {
  Sandbox sb;
  OtelEnv env;
  testing::internal::CaptureStderr();
  auto on = ConfigureOTEL(nullptr, "localhost:4318", true, "");
  int calls = 0;
  ShutdownFunc previous = [&] {
    calls++;
    (*on)();
  };
  // The previous provider is shut down even though the new endpoint is refused. A failed change
  // therefore ends with tracing off, not with spans still going to the old address.
  auto bad = ConfigureOTEL(previous, "collector:4318/v1/traces", true, "");
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(bad);
  // The outer message is the cause's message behind "otel exporter: ", which the two comparisons
  // here pin down together.
  EXPECT_EQ(bad.error().message, "otel exporter: invalid endpoint \"collector:4318/v1/traces\": want host:port");
  ASSERT_TRUE(bad.error().cause);
  EXPECT_EQ(bad.error().cause->message, "invalid endpoint \"collector:4318/v1/traces\": want host:port");
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(tracing::GetTracerProvider()->IsNoop());
  // The first call did print its line, with localhost:4318, so the captured text is not empty.
  // Searching for the second host alone tells the two calls apart.
  EXPECT_EQ(err.find("collector:4318"), std::string::npos) << "no reconfigured line on failure";
}

// --- PluginDir, through a copy of a small program that prints it ---

std::string runProbe(const std::string& path) {
  auto out = proc::Run({.argv = {path}, .timeout = std::chrono::milliseconds(10000)});
  EXPECT_TRUE(out && out->Ok()) << path;
  return out ? out->out : "";
}

TEST(PluginDir, FollowsTheExecutablesSymlinkToItsTarget) {
  Sandbox sb;
  fs::path bin = sb.Path("install/bin"), links = sb.Path("links");
  fs::create_directories(bin);
  fs::create_directories(links);
  // A real copy, so that the running program's own path lies inside the sandbox. The two links
  // after it reach this copy once through a linked directory and once through a linked file.
  fs::copy_file(PLUGIN_DIR_PROBE, bin / "orvane");
  fs::create_directory_symlink(bin, links / "bin-dir");
  fs::create_symlink(bin / "orvane", links / "orvane");
  // The sandbox path may itself run through symlinks, so the expected value is resolved as well.
  // Only the parent is resolved, because canonical fails on a path that does not exist and
  // claude-plugin is not there yet.
  std::string want = (fs::canonical(bin) / "claude-plugin").string();
  fs::path share = sb.Path("install/share/orvane/claude-plugin");
  std::string wantShare = (fs::canonical(sb.Path("install")) / "share/orvane/claude-plugin").string();

  struct Case {
    std::string setup;  // what exists before the run
    fs::path run;
    std::string want;
  };
  // The order of preference shows in the last rows: a directory beside the resolved executable
  // wins over the one under the prefix's share, and the latter is used only when the former is
  // missing. What lies beside the link does not count, nor does a plain file of the right name.
  const std::vector<Case> cases = {
      {"none", links / "orvane", ""},
      {"beside the link only", links / "orvane", ""},
      {"a file named claude-plugin", links / "orvane", ""},
      {"beside the target", links / "orvane", want},
      {"beside the target", bin / "orvane", want},
      {"beside the target", links / "bin-dir" / "orvane", want},
      {"under the target's prefix", links / "orvane", wantShare},
      {"beside and under the prefix", bin / "orvane", want},
  };
  for (const auto& c : cases) {
    // All three places are cleared first, since a directory left from an earlier row would satisfy
    // a later one. remove_all accepts paths that do not exist.
    fs::remove_all(bin / "claude-plugin");
    fs::remove_all(links / "claude-plugin");
    fs::remove_all(share);
    if (c.setup == "beside the link only") fs::create_directory(links / "claude-plugin");
    if (c.setup == "a file named claude-plugin") sb.WriteFile((bin / "claude-plugin").string(), "not a directory");
    if (c.setup == "beside the target" || c.setup == "beside and under the prefix")
      fs::create_directory(bin / "claude-plugin");
    if (c.setup == "under the target's prefix" || c.setup == "beside and under the prefix")
      fs::create_directories(share);
    EXPECT_EQ(runProbe(c.run.string()), c.want) << c.setup << ", run as " << c.run;
  }
}

}  // namespace
}  // namespace orvane::telemetry
