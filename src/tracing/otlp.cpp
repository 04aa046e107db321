/*
 * Turns finished spans into a JSON body and posts it to an OTLP collector over HTTP.
 * NewOtlpHttpExporter runs first: ResolveOtlpConfig merges code options with environment settings
 * into one OtlpConfig, and a bad endpoint stops the set-up there. Each Export call then passes its
 * batch through EncodeTraceRequest, which groups the spans and encodes them with the small encode
 * helpers, and sends the result with the stored URL, headers and timeout. The configuration stays
 * fixed for the exporter's lifetime, so later environment changes have no effect on it.
 */
#include "tracing/otlp.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <map>
#include <optional>
#include <utility>

#include "config/config.h"
#include "jsonutil/jsonutil.h"

namespace orvane::tracing {

namespace {

constexpr std::chrono::milliseconds kDefaultExportTimeout{10000};
constexpr char kDefaultHostPort[] = "localhost:4318";
constexpr char kTracesPath[] = "/v1/traces";

using jsonutil::ordered_json;

// The traces-only setting when set and non-empty, else the general one.
std::optional<std::string> eitherOf(const std::string& general, const std::string& traces) {
  // The order of this list is the precedence: the traces setting is tried first although it is the
  // second parameter. Callers must keep the argument order, since both are plain strings and a
  // swap would still compile.
  for (const std::string* v : {&traces, &general})
    if (!v->empty()) return *v;
  return std::nullopt;
}

bool hasControlOrSpace(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; });
}

struct Url {
  std::string scheme;  // "http" or "https"
  std::string host;    // host[:port]
  std::string path;    // from the first "/", may be empty
};

errors::Result<Url> parseUrl(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return errors::Fail("invalid endpoint \"" + std::string(text) + "\": " + std::string(why), errors::Kind::kInvalid);
  };
  if (hasControlOrSpace(text)) return bad("contains a blank or control character");
  size_t sep = text.find("://");
  if (sep == std::string_view::npos) return bad("want an http:// or https:// URL");
  Url u;
  u.scheme = std::string(text.substr(0, sep));
  std::transform(u.scheme.begin(), u.scheme.end(), u.scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (u.scheme != "http" && u.scheme != "https") return bad("want an http:// or https:// URL");
  std::string_view rest = text.substr(sep + 3);
  size_t end = rest.find_first_of("/?#");
  u.host = std::string(rest.substr(0, end));
  if (end != std::string_view::npos) u.path = std::string(rest.substr(end));
  if (u.host.empty()) return bad("no host");
  return u;
}

// Accepts only characters that can occur in a host name, a bracketed IPv6 address with zone, or a
// port. A slash, "?" or "@" is refused, so the text cannot spill into another part of the URL that
// ResolveOtlpConfig builds from it.
errors::Result<std::string> checkHostPort(std::string_view text) {
  bool ok = !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == ':' || c == '[' || c == ']' || c == '%';
  });
  if (!ok)
    return errors::Fail("invalid endpoint \"" + std::string(text) + "\": want host:port", errors::Kind::kInvalid);
  return std::string(text);
}

// The base URL's path with /v1/traces appended, as path.Join would.
std::string joinTracesPath(std::string path) {
  // The query must go before the slashes are stripped, or the suffix would land inside it.
  // "/base/?x=1" becomes "/base/", then "/base", then "/base/v1/traces"; an empty path or "/"
  // gives just "/v1/traces".
  size_t q = path.find_first_of("?#");
  if (q != std::string::npos) path.resize(q);
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path + kTracesPath;
}

// Only the word itself counts, without trimming: "TRUE" is true, while "1", "yes" and " true" are
// not.
bool isTrue(const std::string& v) { return strcasecmp(v.c_str(), "true") == 0; }

bool validHeaderName(std::string_view s) {
  static const std::string_view extra = "!#$%&'*+-.^_`|~";
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return std::isalnum(c) || extra.find(static_cast<char>(c)) != std::string_view::npos;
  });
}

std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must lie inside the view: "%4" has size 2, so 0 + 2 >= 2 fails it, while "%41"
    // passes and yields "A". One bad escape rejects the whole value. A "+" is kept as it is, not
    // turned into a blank.
    if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(s[i + 2])))
      return std::nullopt;
    int v = 0;
    std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16);
    out += static_cast<char>(v);
    i += 2;
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Yields an object with exactly one key, named after the variant's current alternative: true gives
// {"boolValue":true} and 5 gives {"intValue":"5"}.
ordered_json encodeValue(const AttributeValue& v) {
  ordered_json out = ordered_json::object();
  if (auto* s = std::get_if<std::string>(&v)) out["stringValue"] = *s;
  else if (auto* b = std::get_if<bool>(&v)) out["boolValue"] = *b;
  else out["intValue"] = std::to_string(std::get<int64_t>(v));  // int64 is a string in protobuf JSON
  return out;
}

ordered_json encodeAttributes(const std::vector<Attribute>& attrs) {
  ordered_json out = ordered_json::array();
  for (const auto& a : attrs) out.push_back({{"key", a.key}, {"value", encodeValue(a.value)}});
  return out;
}

ordered_json encodeSpan(const SpanData& s) {
  ordered_json span;
  // Ids are hex, not base64: OTLP's own exception to the protobuf JSON mapping.
  span["traceId"] = s.context.trace_id.Hex();
  span["spanId"] = s.context.span_id.Hex();
  // An invalid id would print as sixteen zeros, so a root span gets an empty string instead.
  span["parentSpanId"] = s.parent_span_id.Valid() ? s.parent_span_id.Hex() : std::string();
  span["name"] = s.name;
  span["kind"] = 1;  // internal
  // Nanosecond times are 64-bit integers too, so they are written as strings like the integer
  // attributes; a JSON number read as a double would lose digits.
  span["startTimeUnixNano"] = std::to_string(s.start_unix_nano);
  span["endTimeUnixNano"] = std::to_string(s.end_unix_nano);
  span["attributes"] = encodeAttributes(s.attributes);
  ordered_json events = ordered_json::array();
  for (const auto& e : s.events)
    events.push_back({{"timeUnixNano", std::to_string(e.time_unix_nano)},
                      {"name", e.name},
                      {"attributes", encodeAttributes(e.attributes)}});
  span["events"] = std::move(events);
  ordered_json status = ordered_json::object();
  // The enum's numbers go out directly, so they must stay equal to the wire values. An unset
  // status with no message leaves an empty object.
  if (s.status != StatusCode::kUnset) status["code"] = static_cast<int>(s.status);
  if (!s.status_message.empty()) status["message"] = s.status_message;
  span["status"] = std::move(status);
  return span;
}

}  // namespace

httpc::Headers ParseOtlpHeaders(std::string_view text) {
  httpc::Headers out;
  while (!text.empty()) {
    size_t comma = text.find(',');
    // With no comma left, npos makes substr take the whole rest, and the next line empties the
    // text so that the loop ends. Splitting happens before decoding, so "k=a%2Cb" stays one entry
    // with the value "a,b".
    std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = trim(item.substr(0, eq));
    if (!validHeaderName(name)) continue;
    auto value = percentDecode(item.substr(eq + 1));
    // A decoded line break would let a value add headers of its own.
    if (!value || value->find_first_of("\r\n") != std::string::npos || value->find('\0') != std::string::npos) continue;
    // Trimming after decoding also drops encoded blanks at the ends: "k=%20v" gives "v".
    std::string v(trim(*value));
    // A repeated name keeps its first position but takes the last value: "a=1,b=2,a=3" gives a=3,
    // b=2.
    auto same = std::find_if(out.begin(), out.end(), [&](const auto& h) { return h.first == name; });
    if (same != out.end()) same->second = std::move(v);
    else out.emplace_back(std::string(name), std::move(v));
  }
  return out;
}

// Later steps overwrite earlier ones, so the order of the blocks is the precedence: default,
// general endpoint, traces endpoint, environment insecure flag, endpoint from code, insecure flag
// from code.
errors::Result<OtlpConfig> ResolveOtlpConfig(const OtlpOptions& opts) {
  const config::Config& c = *config::Current();
  Url target{"https", kDefaultHostPort, kTracesPath};
  // Environment endpoints are not even parsed when the code names one, so a malformed variable
  // cannot fail a call that would ignore it.
  if (const std::string& e = c.otelEndpoint; !e.empty() && opts.endpoint.empty()) {
    auto u = parseUrl(e);
    if (!u) return errors::Fail("OTEL_EXPORTER_OTLP_ENDPOINT", u.error());
    target = {u->scheme, u->host, joinTracesPath(u->path)};
  }
  if (const std::string& e = c.otelTracesEndpoint; !e.empty() && opts.endpoint.empty()) {
    auto u = parseUrl(e);
    if (!u) return errors::Fail("OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", u.error());
    // Here the path and any query are kept and nothing is appended; only an empty path becomes
    // "/".
    target = {u->scheme, u->host, u->path.empty() ? "/" : u->path};
  }
  if (auto v = eitherOf(c.otelInsecure, c.otelTracesInsecure); v && isTrue(*v))
    target.scheme = "http";
  // Replaces the whole target, including what the environment's insecure flag did to the scheme.
  // After this only opts.insecure can change it.
  if (!opts.endpoint.empty()) {
    if (opts.endpoint.find("://") != std::string::npos) {
      auto u = parseUrl(opts.endpoint);
      if (!u) return tl::unexpected(u.error());
      target = {u->scheme, u->host, joinTracesPath(u->path)};
    } else {
      auto hp = checkHostPort(opts.endpoint);
      if (!hp) return tl::unexpected(hp.error());
      target = {"https", *hp, kTracesPath};
    }
  }
  if (opts.insecure) target.scheme = "http";

  OtlpConfig cfg;
  cfg.url = target.scheme + "://" + target.host + target.path;
  cfg.timeout = kDefaultExportTimeout;
  if (auto v = eitherOf(c.otelHeaders, c.otelTracesHeaders)) cfg.headers = ParseOtlpHeaders(*v);
  if (auto v = eitherOf(c.otelTimeout, c.otelTracesTimeout)) {
    std::string t(trim(*v));
    int64_t ms = 0;
    // from_chars skips no blanks, hence the trim, and the end pointer check rejects trailing text.
    // "2500" gives 2500 ms, while "10s" or a number too large for int64 keeps the 10000 ms
    // default.
    auto r = std::from_chars(t.data(), t.data() + t.size(), ms);
    // Zero would mean no limit at all; an unreadable value keeps the default.
    if (r.ec == std::errc() && r.ptr == t.data() + t.size() && ms > 0) cfg.timeout = std::chrono::milliseconds(ms);
  }
  return cfg;
}

std::string EncodeTraceRequest(const std::vector<SpanData>& spans) {
  // Usually one resource and one scope; keep first-seen order for the rare rest.
  // Equal resources share a group even when they are distinct objects.
  std::vector<std::pair<const Resource*, std::vector<std::pair<std::string, std::vector<const SpanData*>>>>> groups;
  static const Resource kNoResource;
  for (const auto& s : spans) {
    const Resource* r = s.resource ? s.resource.get() : &kNoResource;
    // The pointer test is a shortcut for spans of one provider; the deep comparison runs only when
    // it fails.
    auto g = std::find_if(groups.begin(), groups.end(), [&](const auto& x) { return x.first == r || *x.first == *r; });
    // Inserting may move the vector's storage, so the iterator must be taken from insert's result.
    // Scopes a, b, a under one resource end up as two scope groups, a with two spans and b with
    // one.
    if (g == groups.end()) g = groups.insert(groups.end(), {r, {}});
    auto sc = std::find_if(g->second.begin(), g->second.end(), [&](const auto& x) { return x.first == s.scope; });
    if (sc == g->second.end()) sc = g->second.insert(g->second.end(), {s.scope, {}});
    sc->second.push_back(&s);
  }
  ordered_json resourceSpans = ordered_json::array();
  for (const auto& [res, scopes] : groups) {
    ordered_json rs;
    rs["resource"] = {{"attributes", encodeAttributes(res->attributes)}};
    if (!res->schema_url.empty()) rs["schemaUrl"] = res->schema_url;
    ordered_json scopeSpans = ordered_json::array();
    for (const auto& [scope, list] : scopes) {
      ordered_json ss;
      ss["scope"] = {{"name", scope}};
      ordered_json arr = ordered_json::array();
      for (const SpanData* s : list) arr.push_back(encodeSpan(*s));
      ss["spans"] = std::move(arr);
      scopeSpans.push_back(std::move(ss));
    }
    rs["scopeSpans"] = std::move(scopeSpans);
    resourceSpans.push_back(std::move(rs));
  }
  ordered_json body;
  body["resourceSpans"] = std::move(resourceSpans);
  return jsonutil::Compact(body);
}

errors::Status OtlpHttpExporter::Export(const std::vector<SpanData>& spans, std::chrono::milliseconds timeout) {
  // An empty batch succeeds without a request.
  if (spans.empty()) return {};
  httpc::Request req;
  req.method = "POST";
  req.url = cfg_.url;
  req.headers.emplace_back("Content-Type", "application/json");
  // The body is JSON whatever the settings say, so a configured Content-Type in any letter case is
  // dropped rather than sent twice.
  for (const auto& h : cfg_.headers)
    if (strcasecmp(h.first.c_str(), "Content-Type") != 0) req.headers.push_back(h);
  req.body = EncodeTraceRequest(spans);
  // The shorter limit wins: with 10000 ms configured and 3000 ms left to the caller, the request
  // gets 3000 ms.
  req.timeout = std::min(cfg_.timeout, timeout);
  // A collector has no reason to redirect, and the headers may carry credentials.
  req.follow_redirects = false;
  auto resp = httpc::Do(req);
  if (!resp) return errors::Fail("otlp export", resp.error());
  // As redirects are not followed, a 302 lands here and counts as a failure.
  if (resp->status < 200 || resp->status > 299)
    return errors::Fail("otlp export: HTTP " + std::to_string(resp->status), errors::Kind::kUnavailable);
  return {};
}

errors::Result<std::unique_ptr<OtlpHttpExporter>> NewOtlpHttpExporter(const OtlpOptions& opts) {
  auto cfg = ResolveOtlpConfig(opts);
  if (!cfg) return tl::unexpected(cfg.error());
  return std::make_unique<OtlpHttpExporter>(std::move(*cfg));
}

}  // namespace orvane::tracing
