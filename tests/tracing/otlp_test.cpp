/*
 * Checks OTLP trace export from its settings to the request a collector gets. The first tests take
 * single steps: options and OTEL_ variables become a URL, a timeout and headers, and spans become
 * a JSON body. The later ones run the exporter, mostly behind a TracerProvider, against a local
 * receiver that reports each request as a line of JSON, which the helpers read back and index by
 * span name. OtelEnv must be created before a config is resolved or an exporter made, because it
 * clears the variables they read.
 */
#include "tracing/otlp.h"

#include <gtest/gtest.h>

#include <map>

#include "jsonutil/jsonutil.h"
#include "support/peer.h"
#include "support/sandbox.h"
#include "tracing/otel_env.h"
#include "tracing/tracing.h"

namespace orvane::tracing {
namespace {

using namespace std::chrono_literals;
using jsonutil::json;
using testsupport::OtelEnv;
using testsupport::Peer;
using testsupport::Sandbox;

TEST(ResolveOtlpConfig, Endpoints) {
  struct Case {
    std::map<std::string, std::string> env;
    OtlpOptions opts;
    std::string want_url;  // "" when an error is expected
    std::string want_error = "";
  };
  // An endpoint in code beats the traces variable, which beats the general one, which beats the
  // default. The general endpoint is a base that gets "/v1/traces" added without doubling a slash:
  // a path of "/otlp/" becomes "/otlp/v1/traces". The insecure setting only turns https into http:
  // "TRUE" does so in any case of letters, "1" does not count as true, and "false" leaves an http
  // URL as it is.
  const std::vector<Case> cases = {
      {{}, {}, "https://localhost:4318/v1/traces"},
      {{{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://collector:4318"}}, {}, "http://collector:4318/v1/traces"},
      {{{"OTEL_EXPORTER_OTLP_ENDPOINT", "https://collector:4318/otlp/"}}, {}, "https://collector:4318/otlp/v1/traces"},
      // The signal's own variable is used as it stands and wins over the base.
      {{{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://base:1"}, {"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "http://c:9/custom/path"}},
       {},
       "http://c:9/custom/path"},
      {{{"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "https://c:9"}}, {}, "https://c:9/"},
      {{{"OTEL_EXPORTER_OTLP_ENDPOINT", "https://c:4318"}, {"OTEL_EXPORTER_OTLP_INSECURE", "TRUE"}},
       {},
       "http://c:4318/v1/traces"},
      {{{"OTEL_EXPORTER_OTLP_ENDPOINT", "https://c:4318"}, {"OTEL_EXPORTER_OTLP_INSECURE", "1"}},
       {},
       "https://c:4318/v1/traces"},
      {{{"OTEL_EXPORTER_OTLP_ENDPOINT", "https://c:4318"}, {"OTEL_EXPORTER_OTLP_TRACES_INSECURE", "true"}},
       {},
       "http://c:4318/v1/traces"},
      {{{"OTEL_EXPORTER_OTLP_ENDPOINT", "HTTP://c:4318"}, {"OTEL_EXPORTER_OTLP_INSECURE", "false"}},
       {},
       "http://c:4318/v1/traces"},
      {{{"OTEL_EXPORTER_OTLP_ENDPOINT", "https://c:4318"}}, {.insecure = true}, "http://c:4318/v1/traces"},
      // An endpoint set in code is host:port and wins over the environment.
      {{}, {.endpoint = "localhost:4318"}, "https://localhost:4318/v1/traces"},
      {{}, {.endpoint = "localhost:4318", .insecure = true}, "http://localhost:4318/v1/traces"},
      {{{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://other:1/x"}, {"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "http://o:2/y"}},
       {.endpoint = "[::1]:4318"},
       "https://[::1]:4318/v1/traces"},
      {{{"OTEL_EXPORTER_OTLP_ENDPOINT", "not a url"}}, {.endpoint = "h:1"}, "https://h:1/v1/traces"},
      {{}, {.endpoint = "http://h:1/base"}, "http://h:1/base/v1/traces"},
      {{}, {.endpoint = "h:1/path"}, "", "invalid endpoint \"h:1/path\": want host:port"},
      {{}, {.endpoint = "h:1 x"}, "", "invalid endpoint \"h:1 x\": want host:port"},
      {{{"OTEL_EXPORTER_OTLP_ENDPOINT", "localhost:4318"}},
       {},
       "",
       "OTEL_EXPORTER_OTLP_ENDPOINT: invalid endpoint \"localhost:4318\": want an http:// or https:// URL"},
      {{{"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "ftp://c/x"}},
       {},
       "",
       "OTEL_EXPORTER_OTLP_TRACES_ENDPOINT: invalid endpoint \"ftp://c/x\": want an http:// or https:// URL"},
      {{{"OTEL_EXPORTER_OTLP_ENDPOINT", "http:///v1"}}, {}, "", "OTEL_EXPORTER_OTLP_ENDPOINT: invalid endpoint \"http:///v1\": no host"},
  };
  for (size_t i = 0; i < cases.size(); i++) {
    const auto& c = cases[i];
    // Created anew for each row, so the variables of one case are put back before the next one
    // starts.
    OtelEnv env;
    for (const auto& [k, v] : c.env) env.Set(k, v);
    auto cfg = ResolveOtlpConfig(c.opts);
    // An empty want_url marks a row that must fail. The whole message is compared, since it has to
    // name the variable or the value at fault.
    if (c.want_url.empty()) {
      // The text after << is evaluated only when the assertion fails, which is when cfg does hold
      // a url to print.
      ASSERT_FALSE(cfg) << "case " << i << " gave " << cfg->url;
      EXPECT_EQ(cfg.error().message, c.want_error) << "case " << i;
      EXPECT_TRUE(cfg.error().Is(errors::Kind::kInvalid)) << "case " << i;
    } else {
      ASSERT_TRUE(cfg) << "case " << i << ": " << cfg.error().message;
      EXPECT_EQ(cfg->url, c.want_url) << "case " << i;
    }
  }
}

TEST(ResolveOtlpConfig, TimeoutAndHeadersFromEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    std::chrono::milliseconds want_timeout;
    httpc::Headers want_headers;
  };
  // Times are in milliseconds, so "2500" is 2.5 s. Text, zero and negative numbers fall back to 10
  // s and are no error, so each row must resolve. Traces headers replace the general ones as a
  // whole and are not merged: a=1 and b=2 leave only b.
  const std::vector<Case> cases = {
      {{}, 10000ms, {}},
      {{{"OTEL_EXPORTER_OTLP_TIMEOUT", "2500"}}, 2500ms, {}},
      {{{"OTEL_EXPORTER_OTLP_TIMEOUT", "soon"}}, 10000ms, {}},
      {{{"OTEL_EXPORTER_OTLP_TIMEOUT", "0"}}, 10000ms, {}},
      {{{"OTEL_EXPORTER_OTLP_TIMEOUT", "-5"}}, 10000ms, {}},
      {{{"OTEL_EXPORTER_OTLP_TIMEOUT", "2500"}, {"OTEL_EXPORTER_OTLP_TRACES_TIMEOUT", "700"}}, 700ms, {}},
      {{{"OTEL_EXPORTER_OTLP_HEADERS", "api-key=s3cr%3Dt,team=a%20b"}}, 10000ms, {{"api-key", "s3cr=t"}, {"team", "a b"}}},
      {{{"OTEL_EXPORTER_OTLP_HEADERS", "a=1"}, {"OTEL_EXPORTER_OTLP_TRACES_HEADERS", "b=2"}}, 10000ms, {{"b", "2"}}},
  };
  for (size_t i = 0; i < cases.size(); i++) {
    OtelEnv env;
    for (const auto& [k, v] : cases[i].env) env.Set(k, v);
    auto cfg = ResolveOtlpConfig({});
    ASSERT_TRUE(cfg) << cfg.error().message;
    EXPECT_EQ(cfg->timeout, cases[i].want_timeout) << "case " << i;
    EXPECT_EQ(cfg->headers, cases[i].want_headers) << "case " << i;
  }
}

TEST(ParseOtlpHeaders, Cases) {
  struct Case {
    std::string in;
    httpc::Headers want;
  };
  // There is no error result: a bad entry is dropped and the others stay, as the ok=1 rows show.
  // Commas split the list before decoding, so %2C can put a comma inside a value. Only the first
  // "=" separates name and value, so "k=a=b" gives "a=b". For a repeated name the last value wins.
  const std::vector<Case> cases = {
      {"", {}},
      {"k=v", {{"k", "v"}}},
      {" k = v ,x=y", {{"k", "v"}, {"x", "y"}}},
      {"auth=Bearer%20abc%2Cdef", {{"auth", "Bearer abc,def"}}},
      {"plus=a+b", {{"plus", "a+b"}}},  // path unescaping: "+" stays
      {"k=a=b", {{"k", "a=b"}}},
      {"empty=", {{"empty", ""}}},
      {"k=1,k=2", {{"k", "2"}}},
      {"novalue,ok=1", {{"ok", "1"}}},
      {"bad name=1,ok=1", {{"ok", "1"}}},
      {"=1,ok=1", {{"ok", "1"}}},
      {"bad=%zz,ok=1", {{"ok", "1"}}},
      {"bad=%4,ok=1", {{"ok", "1"}}},
      {"inject=a%0D%0AX-Evil:%201,ok=1", {{"ok", "1"}}},  // a decoded line break would add a header
      {",,ok=1,", {{"ok", "1"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseOtlpHeaders(c.in), c.want) << c.in;
}

// A span with fixed ids and times, so that encoded bodies can be compared exactly. Each call
// builds its own Resource object, equal in content to those of other calls.
SpanData fixedSpan() {
  SpanData s;
  // Multiplying by 17 repeats a hex digit: 1 gives 0x11 and 15 gives 255, or 0xff. The id then
  // reads 00112233 up to eeff, and a swapped byte is easy to spot.
  for (uint8_t i = 0; i < 16; i++) s.context.trace_id.bytes[i] = static_cast<uint8_t>(i * 17);
  for (uint8_t i = 0; i < 8; i++) s.context.span_id.bytes[i] = static_cast<uint8_t>(0xa0 + i);
  s.name = "orvane.hook";
  // Too large for a double to hold exactly, so the final 1 would be lost if the encoder passed the
  // time through one.
  s.start_unix_nano = 1700000000000000001u;
  s.end_unix_nano = 1700000000500000000u;
  s.attributes = {{"hook.type", std::string("stop")}, {"ok", false}, {"n", int64_t{-42}}};
  s.scope = "orvane-cli";
  s.resource = std::make_shared<const Resource>(
      Resource{{{"service.name", std::string("svc")}}, "https://opentelemetry.io/schemas/1.26.0"});
  return s;
}

TEST(EncodeTraceRequest, ExactBody) {
  SpanData root = fixedSpan();
  SpanData child = fixedSpan();
  child.parent_span_id = root.context.span_id;
  // Changes the last byte from a7 to ff, which gives the child its own span id while it keeps the
  // root's trace id.
  child.context.span_id.bytes[7] = 0xff;
  child.name = "orvane.hook.metadata_post";
  child.attributes.clear();
  child.status = StatusCode::kError;
  child.status_message = "HTTP 500";
  child.events = {{"exception", 1700000000400000000u, {{"exception.message", std::string("refused \"x\"")}}}};
  // Compared as text, so the order of the keys counts too. Times and 64-bit integers are quoted
  // strings, while kind and code are plain numbers. A root has an empty parentSpanId, an unset
  // status is {}, and empty attributes and events are still written as [].
  std::string want =
      R"({"resourceSpans":[{"resource":{"attributes":[{"key":"service.name","value":{"stringValue":"svc"}}]},)"
      R"("schemaUrl":"https://opentelemetry.io/schemas/1.26.0","scopeSpans":[{"scope":{"name":"orvane-cli"},"spans":[)"
      R"({"traceId":"00112233445566778899aabbccddeeff","spanId":"a0a1a2a3a4a5a6a7","parentSpanId":"",)"
      R"("name":"orvane.hook","kind":1,"startTimeUnixNano":"1700000000000000001","endTimeUnixNano":"1700000000500000000",)"
      R"("attributes":[{"key":"hook.type","value":{"stringValue":"stop"}},{"key":"ok","value":{"boolValue":false}},)"
      R"({"key":"n","value":{"intValue":"-42"}}],"events":[],"status":{}},)"
      R"({"traceId":"00112233445566778899aabbccddeeff","spanId":"a0a1a2a3a4a5a6ff","parentSpanId":"a0a1a2a3a4a5a6a7",)"
      R"("name":"orvane.hook.metadata_post","kind":1,"startTimeUnixNano":"1700000000000000001",)"
      R"("endTimeUnixNano":"1700000000500000000","attributes":[],"events":[{"timeUnixNano":"1700000000400000000",)"
      R"("name":"exception","attributes":[{"key":"exception.message","value":{"stringValue":"refused \"x\""}}]}],)"
      R"("status":{"code":2,"message":"HTTP 500"}}]}]}]})";
  EXPECT_EQ(EncodeTraceRequest({root, child}), want);
}

TEST(EncodeTraceRequest, GroupsByResourceAndScope) {
  // a, b and c point to separate Resource objects with equal content and must still share one
  // entry, so grouping goes by value. c comes after b but joins the scope of a, which gives scope
  // groups of 2 and 1 spans.
  SpanData a = fixedSpan(), b = fixedSpan(), c = fixedSpan(), d = fixedSpan();
  b.scope = "other";
  d.resource = std::make_shared<const Resource>(Resource{{{"service.name", std::string("second")}}, ""});
  auto body = jsonutil::Parse(EncodeTraceRequest({a, b, c, d}));
  ASSERT_TRUE(body);
  const json& rs = (*body)["resourceSpans"];
  ASSERT_EQ(rs.size(), 2u);
  ASSERT_EQ(rs[0]["scopeSpans"].size(), 2u);
  EXPECT_EQ(rs[0]["scopeSpans"][0]["scope"]["name"], "orvane-cli");
  EXPECT_EQ(rs[0]["scopeSpans"][0]["spans"].size(), 2u);
  EXPECT_EQ(rs[0]["scopeSpans"][1]["scope"]["name"], "other");
  EXPECT_EQ(rs[1]["resource"]["attributes"][0]["value"]["stringValue"], "second");
  // An empty schema URL is left out of the body and not written as an empty string.
  EXPECT_FALSE(rs[1].contains("schemaUrl"));
}

// --- Through the real exporter to a local collector ---

std::vector<json> readRequests(Peer& receiver, size_t n, int timeout_ms = 5000) {
  // May come back shorter than n, because an empty line ends the loop; callers check the size
  // before they index. The timeout applies to each line and not to the whole call, and a line that
  // is not JSON is skipped without being counted.
  std::vector<json> out;
  while (out.size() < n) {
    std::string line = receiver.ReadLine(timeout_ms);
    if (line.empty()) break;
    auto j = jsonutil::Parse(line);
    if (j) out.push_back(*j);
  }
  return out;
}

// Every span of the requests, keyed by name, each with its resource and scope.
struct Received {
  json span, resource_spans, scope;
};
// Spans with the same name overwrite each other and the last one stays, so this suits tests whose
// span names are all different.
std::map<std::string, Received> spansByName(const std::vector<json>& requests) {
  std::map<std::string, Received> out;
  for (const auto& r : requests)
    for (const auto& rs : r["body"]["resourceSpans"])
      for (const auto& ss : rs["scopeSpans"])
        for (const auto& sp : ss["spans"]) out[sp["name"]] = {sp, rs, ss["scope"]};
  return out;
}

// Attributes are a list of key and value objects, hence the search. A missing key gives JSON null,
// which equals none of the expected value objects.
json attrValue(const json& attrs, const std::string& key) {
  for (const auto& a : attrs)
    if (a["key"] == key) return a["value"];
  return nullptr;
}

// True for an empty string as well, so the lengths have to be checked separately.
bool isLowerHex(const std::string& s) {
  return s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(OtlpHttpExporter, CollectorReceivesSpans) {
  Sandbox sb;
  OtelEnv env;
  Peer receiver("otlp-receiver.js");
  // A bare host:port gets https unless insecure is set, and the receiver is spoken to over plain
  // HTTP.
  auto exporter = NewOtlpHttpExporter({.endpoint = "127.0.0.1:" + receiver.Ready(), .insecure = true});
  ASSERT_TRUE(exporter) << exporter.error().message;
  // The merge has to add service.name and the schema URL while keeping the telemetry.sdk
  // attributes of the default resource; both sides are checked below.
  Resource res = MergeResources(DefaultResource(), {{{"service.name", std::string("orvane-test")}},
                                                    "https://opentelemetry.io/schemas/1.26.0"});
  TracerProvider p(res, std::move(*exporter));
  Tracer t = p.GetTracer("orvane-cli");
  {
    // The spans are not ended by hand: leaving the block ends them, the child first because it is
    // declared last. Both are therefore finished before Shutdown.
    Span root = t.Start("orvane.stream.start", {.attributes = {{"stream.id", "s-1"}, {"stream.resumed", false}}});
    Span child = t.StartChild(root, "orvane.hook.metadata_post");
    child.SetAttribute("http.status_code", 500);
    child.RecordError(errors::New("connection reset"));
    child.SetStatus(StatusCode::kError, "HTTP 500");
  }
  // The schedule delay is five seconds: only the shutdown sends these.
  ASSERT_TRUE(p.Shutdown(5s));

  auto requests = readRequests(receiver, 1);
  ASSERT_EQ(requests.size(), 1u);
  const json& req = requests[0];
  EXPECT_EQ(req["method"], "POST");
  EXPECT_EQ(req["url"], "/v1/traces");
  EXPECT_EQ(req["headers"]["content-type"], "application/json");
  auto spans = spansByName(requests);
  ASSERT_EQ(spans.size(), 2u);
  // The count is asserted first because operator[] would add an empty entry for a missing name.
  // References into a std::map stay valid during the second lookup.
  const Received& root = spans["orvane.stream.start"];
  const Received& child = spans["orvane.hook.metadata_post"];

  EXPECT_EQ(root.resource_spans["schemaUrl"], "https://opentelemetry.io/schemas/1.26.0");
  const json& rattrs = root.resource_spans["resource"]["attributes"];
  EXPECT_EQ(attrValue(rattrs, "service.name"), json({{"stringValue", "orvane-test"}}));
  EXPECT_EQ(attrValue(rattrs, "telemetry.sdk.language"), json({{"stringValue", "cpp"}}));
  // A missing attribute would be null, so is_object checks that it is present without fixing its
  // value.
  EXPECT_TRUE(attrValue(rattrs, "telemetry.sdk.name").is_object());
  EXPECT_TRUE(attrValue(rattrs, "telemetry.sdk.version").is_object());
  EXPECT_EQ(root.scope["name"], "orvane-cli");

  std::string trace = root.span["traceId"], rootId = root.span["spanId"];
  // Two hex digits per byte: 16 bytes of trace id make 32 characters, and 8 bytes of span id make
  // 16.
  EXPECT_EQ(trace.size(), 32u);
  EXPECT_EQ(rootId.size(), 16u);
  EXPECT_TRUE(isLowerHex(trace) && isLowerHex(rootId));
  EXPECT_EQ(root.span["parentSpanId"], "");
  EXPECT_EQ(child.span["traceId"], trace);
  EXPECT_EQ(child.span["parentSpanId"], rootId);
  EXPECT_NE(child.span["spanId"], rootId);
  EXPECT_EQ(root.span["kind"], 1);

  EXPECT_EQ(attrValue(root.span["attributes"], "stream.id"), json({{"stringValue", "s-1"}}));
  EXPECT_EQ(attrValue(root.span["attributes"], "stream.resumed"), json({{"boolValue", false}}));
  EXPECT_EQ(attrValue(child.span["attributes"], "http.status_code"), json({{"intValue", "500"}}));
  EXPECT_EQ(root.span["status"], json::object());
  EXPECT_EQ(child.span["status"], json({{"code", 2}, {"message", "HTTP 500"}}));
  ASSERT_EQ(child.span["events"].size(), 1u);
  EXPECT_EQ(child.span["events"][0]["name"], "exception");
  EXPECT_EQ(attrValue(child.span["events"][0]["attributes"], "exception.message"),
            json({{"stringValue", "connection reset"}}));
  std::string start = root.span["startTimeUnixNano"], end = root.span["endTimeUnixNano"];
  // Nanoseconds since 1970 have 19 digits at present. Microseconds would have 16 and milliseconds
  // 13, so a wrong unit fails here.
  EXPECT_EQ(start.size(), 19u);
  EXPECT_LE(std::stoull(start), std::stoull(end));
}

TEST(OtlpHttpExporter, ShutdownDeliversEveryQueuedSpanInBatchesOf512) {
  Sandbox sb;
  OtelEnv env;
  Peer receiver("otlp-receiver.js");
  auto exporter = NewOtlpHttpExporter({.endpoint = "127.0.0.1:" + receiver.Ready(), .insecure = true});
  ASSERT_TRUE(exporter);
  TracerProvider p(DefaultResource(), std::move(*exporter));
  Tracer t = p.GetTracer("orvane-cli");
  // Each span is a temporary that ends in the same statement, so 1200 finished spans are handed
  // over one after the other.
  for (int i = 0; i < 1200; i++) t.Start("bulk").End();
  ASSERT_TRUE(p.Shutdown(5s));
  EXPECT_EQ(p.Dropped(), 0u);
  // Spans are added up because the size of a single batch is not fixed, only its upper limit. 1200
  // / 512 is about 2.3, so at least three requests are needed.
  size_t total = 0, requests = 0;
  while (total < 1200) {
    auto r = readRequests(receiver, 1);
    // Ends the loop when no further request comes, so lost spans show up as a wrong total and not
    // as an endless loop.
    if (r.empty()) break;
    // All spans share one resource and one tracer, so the first group of a request holds its whole
    // batch.
    size_t n = r[0]["body"]["resourceSpans"][0]["scopeSpans"][0]["spans"].size();
    EXPECT_LE(n, 512u);
    total += n;
    requests++;
  }
  EXPECT_EQ(total, 1200u);
  EXPECT_GE(requests, 3u);
}

TEST(OtlpHttpExporter, SendsHeadersFromTheEnvironment) {
  Sandbox sb;
  OtelEnv env;
  env.Set("OTEL_EXPORTER_OTLP_HEADERS", "x-api-key=s3cr%3Dt,x-team=core");
  Peer receiver("otlp-receiver.js");
  auto exporter = NewOtlpHttpExporter({.endpoint = "127.0.0.1:" + receiver.Ready(), .insecure = true});
  ASSERT_TRUE(exporter);
  // Calls the exporter directly, without a provider and its queue, so the result belongs to this
  // one request.
  ASSERT_TRUE((*exporter)->Export({fixedSpan()}, 5s));
  auto requests = readRequests(receiver, 1);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["headers"]["x-api-key"], "s3cr=t");
  EXPECT_EQ(requests[0]["headers"]["x-team"], "core");
}

TEST(OtlpHttpExporter, RefusedExportIsAnError) {
  Sandbox sb;
  OtelEnv env;
  Peer receiver("otlp-receiver.js", {"--status", "500"});
  auto exporter = NewOtlpHttpExporter({.endpoint = "127.0.0.1:" + receiver.Ready(), .insecure = true});
  ASSERT_TRUE(exporter);
  auto st = (*exporter)->Export({fixedSpan()}, 5s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "otlp export: HTTP 500");
  // The request did arrive, so the error above stands for the receiver's answer and not for a
  // failed connection.
  EXPECT_EQ(readRequests(receiver, 1).size(), 1u);
}

TEST(OtlpHttpExporter, ShutdownIsBoundedWhenTheCollectorNeverAnswers) {
  Sandbox sb;
  OtelEnv env;
  env.Set("OTEL_EXPORTER_OTLP_TIMEOUT", "2000");  // lets the abandoned request end soon after
  Peer receiver("otlp-receiver.js", {"--hang"});
  auto exporter = NewOtlpHttpExporter({.endpoint = "127.0.0.1:" + receiver.Ready(), .insecure = true});
  ASSERT_TRUE(exporter);
  TracerProvider p(DefaultResource(), std::move(*exporter));
  p.GetTracer("orvane-cli").Start("stuck").End();
  // Either the request's time limit or the wait for the thread ends it; the
  // span is lost in both cases and Shutdown says so.
  auto st = p.Shutdown(300ms);
  // A Shutdown that gives up must report an error, because the caller has no other sign here that
  // the span was lost.
  ASSERT_FALSE(st);
  EXPECT_EQ(readRequests(receiver, 1).size(), 1u) << "the request did reach the collector";
}

}  // namespace
}  // namespace orvane::tracing
