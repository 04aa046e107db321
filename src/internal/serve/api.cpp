#include "internal/serve/api.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <boost/url/pct_string_view.hpp>
#include <cstdio>

#include "internal/serve/limits.h"
#include "internal/serve/serve.h"
#include "internal/serve/static.h"
#include "internal/util/util.h"
#include "jsonutil/jsonutil.h"

namespace orvane::serve {
namespace {

using jsonutil::json;

HttpResponse ok(const json& j) { return {.status = 200, .body = jsonutil::Compact(j)}; }

HttpResponse notFound(const HttpRequest& req) {
  if (req.path.starts_with("/api/")) return JsonError(404, "not found");
  return {.status = 404, .content_type = "text/plain; charset=utf-8", .body = "not found\n"};
}

std::string shortText(const json& obj, const char* key, size_t max) {
  std::string v = jsonutil::String(obj, key);
  if (v.size() > max) v.resize(max);
  return v;
}

// A publishing call's body: a JSON object naming a valid stream, or the
// answer that refuses it.
tl::expected<json, HttpResponse> streamBody(const std::string& text) {
  auto body = jsonutil::Parse(text);
  if (!body || !body->is_object()) return tl::unexpected(JsonError(400, "body is not a JSON object"));
  if (auto st = util::ValidStreamID(jsonutil::String(*body, "streamId")); !st)
    return tl::unexpected(JsonError(400, st.error().message));
  return std::move(*body);
}

// The path's segments, each decoded on its own: an encoded "/" stays inside
// its segment, where no name rule lets it through.
std::vector<std::string> segments(std::string_view path) {
  std::vector<std::string> out;
  if (path.starts_with('/')) path.remove_prefix(1);
  for (;;) {
    auto slash = path.find('/');
    std::string_view seg = path.substr(0, slash);
    auto pct = boost::urls::make_pct_string_view(seg);
    out.push_back(pct ? pct->decode() : std::string(seg));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// Whether the path fits the pattern; the captures go to params.
bool matches(const std::vector<std::string>& path, std::string_view pattern,
             std::map<std::string, std::string>& params) {
  const std::vector<std::string> want = segments(pattern);
  if (want.size() != path.size()) return false;
  std::map<std::string, std::string> got;
  for (size_t i = 0; i < want.size(); ++i) {
    if (want[i].starts_with(':')) got[want[i].substr(1)] = path[i];
    else if (want[i] != path[i]) return false;
  }
  params = std::move(got);
  return true;
}

}  // namespace

HttpResponse JsonError(int status, std::string_view message) {
  return {.status = status, .body = jsonutil::Compact(json{{"error", std::string(message)}})};
}

std::string NewPIN() {
  // Values at or above the largest multiple of 10^6 are drawn again, so every
  // PIN is equally likely.
  constexpr uint32_t kLimit = 4294000000u;
  for (;;) {
    uint32_t v = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) continue;
    if (v >= kLimit) continue;
    char buf[8];
    std::snprintf(buf, sizeof buf, "%06u", v % 1000000u);
    return buf;
  }
}

const std::vector<Api::Route>& Api::routes() {
  static const std::vector<Route> table = {
      {"POST", "/api/lives/session-event", true, kMaxBodyBytes, &Api::sessionEvent},
      {"POST", "/api/lives/metadata", true, kMaxBodyBytes, &Api::metadata},
      {"POST", "/api/lives/sync", true, kMaxSyncBodyBytes, &Api::sync},
      {"POST", "/_relay/snapshot", true, kMaxBodyBytes, &Api::snapshot},
      {"GET", "/api/lives/auth-config", false, 0, &Api::authConfig},
      {"GET", "/api/lives", false, 0, &Api::list},
      {"GET", "/api/lives/:stream", false, 0, &Api::stream},
      {"GET", "/api/lives/:stream/timeline", false, 0, &Api::timeline},
      {"GET", "/api/lives/:stream/screen", false, 0, &Api::screen},
      {"GET", "/", false, 0, &Api::index},
      {"GET", "/lives/:stream", false, 0, &Api::viewerPage},
      {"GET", "/assets/:name", false, 0, &Api::asset},
  };
  return table;
}

const Api::Route* Api::find(const HttpRequest& req, std::map<std::string, std::string>& params, bool& path_known) {
  const std::vector<std::string> path = segments(req.path);
  const std::string_view method = req.method == "HEAD" ? std::string_view("GET") : std::string_view(req.method);
  path_known = false;
  for (const auto& r : routes()) {
    std::map<std::string, std::string> got;
    if (!matches(path, r.pattern, got)) continue;
    // A path some route names outright, rather than through a capture.
    if (got.empty()) path_known = true;
    if (r.method != method) continue;
    params = std::move(got);
    return &r;
  }
  return nullptr;
}

size_t Api::BodyLimit(const HttpRequest& req) const {
  std::map<std::string, std::string> params;
  bool known = false;
  const Route* r = find(req, params, known);
  return r ? r->body_limit : kMaxBodyBytes;
}

std::optional<HttpResponse> Api::Refusal(const HttpRequest& req) const {
  if (!policy_.HostAllowed(req.host)) return JsonError(421, "this server does not answer for that host");
  std::map<std::string, std::string> params;
  bool known = false;
  const Route* r = find(req, params, known);
  if (!r) {
    if (req.method != "GET" && req.method != "HEAD" && req.method != "POST") return JsonError(405, "method not allowed");
    if (known) return JsonError(405, "method not allowed");
    return notFound(req);
  }
  if (r->publishing) {
    if (!req.loopback) return JsonError(403, "publishing is accepted only from this machine");
    // A page can post a form or a plain-text body to any address without
    // asking; JSON it can send only to its own origin.
    if (!IsJsonContentType(req.content_type)) return JsonError(415, "publishing calls carry application/json");
    if (!Policy::PublishingOriginAllowed(req.origin, req.host))
      return JsonError(403, "publishing is not accepted from web pages");
  }
  if (req.body.size() > r->body_limit) return JsonError(413, "request body too large");
  return std::nullopt;
}

void Api::Handle(HttpRequest req, const Respond& respond) {
  if (auto refused = Refusal(req)) return respond(std::move(*refused));
  bool known = false;
  const Route* r = find(req, req.params, known);
  respond((this->*(r->handler))(req));
}

tl::expected<Upgrade, HttpResponse> Api::CheckUpgrade(const HttpRequest& req) const {
  auto get = [&](const char* key, const char* fallback) {
    auto it = req.query.find(key);
    return it == req.query.end() || it->second.empty() ? std::string(fallback) : it->second;
  };
  if (!policy_.HostAllowed(req.host)) return tl::unexpected(JsonError(421, "this server does not answer for that host"));
  Upgrade up;
  if (req.path == "/api/lives/broadcast/ws") {
    if (!req.loopback) return tl::unexpected(JsonError(403, "publishing is accepted only from this machine"));
    // A browser always names the page that opens a socket; the relay never does.
    if (req.origin) return tl::unexpected(JsonError(403, "publishing is not accepted from web pages"));
    up = {.role = Upgrade::kPublisher, .stream = get("streamId", ""), .pane = get("paneId", "main")};
  } else if (req.path == "/api/lives/view/ws" || req.path == "/api/lives/chat/ws") {
    if (!policy_.PageAllowed(req.origin, req.host))
      return tl::unexpected(JsonError(403, "this page's origin may not use the server"));
    if (req.path == "/api/lives/chat/ws") return Upgrade{.role = Upgrade::kChat};
    up = {.role = Upgrade::kViewer, .stream = get("streamId", ""), .pane = get("paneId", "main")};
  } else {
    return tl::unexpected(JsonError(404, "not found"));
  }
  if (auto st = util::ValidStreamID(up.stream); !st) return tl::unexpected(JsonError(400, st.error().message));
  if (auto st = util::ValidStreamID(up.pane); !st)
    return tl::unexpected(JsonError(400, "invalid pane id: " + st.error().message));
  if (up.role == Upgrade::kViewer && !registry_.Find(up.stream)) return tl::unexpected(JsonError(404, "unknown stream"));
  return up;
}

// --- the publishing calls ---

HttpResponse Api::sessionEvent(const HttpRequest& req) {
  auto body = streamBody(req.body);
  if (!body) return body.error();
  const std::string id = jsonutil::String(*body, "streamId");
  const std::string event = jsonutil::String(*body, "event");
  if (event == "start") {
    const std::string pin = NewPIN();
    registry_.Start(id, util::SHA256Hex(pin));
    return ok({{"ok", true}, {"streamId", id}, {"pin", pin}, {"env", {{"ORVANE_KEYBOARD_PIN", pin}}}});
  }
  if (event == "end") {
    Stream* s = registry_.Find(id);
    if (!s) return JsonError(404, "unknown stream");
    registry_.End(*s, shortText(*body, "message", kMaxEndTextBytes), shortText(*body, "conclusion", kMaxEndTextBytes));
    return ok({{"ok", true}});
  }
  return JsonError(400, "unknown event \"" + event.substr(0, 32) + "\"");
}

HttpResponse Api::metadata(const HttpRequest& req) {
  if (req.body.size() > kMaxRecordBytes) return JsonError(413, "metadata record too large");
  auto body = streamBody(req.body);
  if (!body) return body.error();
  Stream* s = registry_.Find(jsonutil::String(*body, "streamId"));
  if (!s) return JsonError(404, "unknown stream");
  (*body)["receivedAt"] = NowMillis();
  registry_.AddRecord(*s, jsonutil::Compact(*body));
  return ok({{"ok", true}});
}

HttpResponse Api::sync(const HttpRequest& req) {
  auto body = streamBody(req.body);
  if (!body) return body.error();
  const std::string id = jsonutil::String(*body, "streamId");
  auto lines = body->find("lines");
  if (lines == body->end() || !lines->is_array()) return JsonError(400, "lines must be an array of strings");
  std::map<std::string, int64_t> counts;
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& line : *lines) {
    if (!line.is_string()) return JsonError(400, "lines must be an array of strings");
    const std::string& text = line.get_ref<const std::string&>();
    auto record = jsonutil::Parse(text);
    // A record's kind is its "type", as Claude Code writes it.
    std::string kind = record ? shortText(*record, "type", 64) : "";
    if (kind.empty()) kind = "other";
    ++counts[kind];
    rows.emplace_back(kind, text);
  }
  if (store_) store_->AddTranscriptLines(id, std::move(rows));
  return ok({{"ok", true}, {"counts", counts}});
}

HttpResponse Api::snapshot(const HttpRequest& req) {
  auto body = streamBody(req.body);
  if (!body) return body.error();
  Stream* s = registry_.Find(jsonutil::String(*body, "streamId"));
  if (!s) return JsonError(404, "unknown stream");
  registry_.SetSnapshot(*s, jsonutil::String(*body, "snapshot"));
  return ok({{"ok", true}});
}

// --- what anyone may read ---

HttpResponse Api::authConfig(const HttpRequest&) {
  return ok({{"authRequired", false}, {"clientId", ""}, {"keycloakUrl", ""}, {"realm", ""}});
}

HttpResponse Api::list(const HttpRequest&) {
  std::vector<const Stream*> all;
  for (const auto& [id, s] : registry_.All()) all.push_back(&s);
  std::stable_sort(all.begin(), all.end(), [](const Stream* a, const Stream* b) {
    if (a->row.live != b->row.live) return a->row.live;
    return a->row.started_at > b->row.started_at;
  });
  std::string out = "{\"streams\":[";
  for (size_t i = 0; i < all.size(); ++i) out += (i ? "," : "") + registry_.StreamJSON(*all[i], false);
  return {.body = out + "]}"};
}

HttpResponse Api::stream(const HttpRequest& req) {
  const std::string& id = req.params.at("stream");
  if (!util::ValidStreamID(id)) return JsonError(404, "not found");
  const Stream* s = registry_.Find(id);
  if (!s) return JsonError(404, "unknown stream");
  return {.body = registry_.StreamJSON(*s, true)};
}

HttpResponse Api::timeline(const HttpRequest& req) {
  const Stream* s = registry_.Find(req.params.at("stream"));
  if (!s) return JsonError(404, "unknown stream");
  std::string out = "{\"records\":[";
  bool first = true;
  for (const auto& r : s->records) {
    out += first ? "" : ",";
    out += r;
    first = false;
  }
  return {.body = out + "]}"};
}

HttpResponse Api::screen(const HttpRequest& req) {
  const Stream* s = registry_.Find(req.params.at("stream"));
  if (!s) return JsonError(404, "unknown stream");
  auto q = req.query.find("paneId");
  const std::string pane = q == req.query.end() || q->second.empty() ? std::string(kMainPane) : q->second;
  const Pane* p = s->FindPane(pane);
  if (!p) return JsonError(404, "unknown pane");
  return ok({{"paneId", p->id},
             {"columns", p->screen->Columns()},
             {"rows", p->screen->Rows()},
             {"text", GridText(p->screen->Snapshot())}});
}

HttpResponse Api::index(const HttpRequest&) {
  HttpResponse page = ServeAsset(web_dir_, "index.html");
  if (page.status == 200) return page;
  std::vector<std::pair<std::string, bool>> all;
  for (const auto& [id, s] : registry_.All()) all.emplace_back(id, s.row.live);
  return IndexPage(all);
}

HttpResponse Api::viewerPage(const HttpRequest& req) {
  if (!util::ValidStreamID(req.params.at("stream"))) return notFound(req);
  return ServeAsset(web_dir_, "viewer.html");
}

HttpResponse Api::asset(const HttpRequest& req) { return ServeAsset(web_dir_, req.params.at("name")); }

}  // namespace orvane::serve
