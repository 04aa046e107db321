/*
 * Answers HTTP calls held as plain data, through a callback instead of a return value. Handle runs
 * Refusal for the host, route, publishing and size checks, then finds the route again and calls
 * its handler. Handlers that change something build the new row or record first and give it to
 * stored, which writes it and touches the registry after the write succeeded, so a failed write
 * leaves memory as it was. Reading handlers answer straight from the registry. CheckUpgrade stands
 * beside the route table and applies its own checks to WebSocket requests.
 */
#include "internal/serve/api.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <boost/url/pct_string_view.hpp>
#include <cstdio>

#include "internal/protocol/protocol.h"
#include "internal/protocol/records.h"
#include "internal/serve/limits.h"
#include "internal/serve/serve.h"
#include "internal/serve/static.h"
#include "internal/util/util.h"
#include "jsonutil/jsonutil.h"

namespace orvane::serve {
namespace {

using jsonutil::json;

HttpResponse ok(const json& j) { return {.status = 200, .body = jsonutil::Compact(j)}; }

// Paths under "/api/" get a JSON error, as their callers parse JSON; other paths get plain text.
// The prefix includes the slash, so "/api" alone gets the text.
HttpResponse notFound(const HttpRequest& req) {
  if (req.path.starts_with("/api/")) return JsonError(404, "not found");
  return {.status = 404, .content_type = "text/plain; charset=utf-8", .body = "not found\n"};
}

// The limit counts bytes, not characters.
std::string shortText(const json& obj, const char* key, size_t max) {
  std::string v = jsonutil::String(obj, key);
  if (v.size() > max) v.resize(max);
  return v;
}

// A publishing call's body: a JSON object naming a valid stream, or the
// answer that refuses it.
tl::expected<json, HttpResponse> streamBody(const std::string& text) {
  auto body = jsonutil::Parse(text);
  // Arrays, strings and numbers parse too, but the handlers look fields up by name and need an
  // object.
  if (!body || !body->is_object()) return tl::unexpected(JsonError(400, "body is not a JSON object"));
  // Checked here once, so a handler that got a body can use its stream id without testing it
  // again.
  if (auto st = util::ValidStreamID(jsonutil::String(*body, "streamId")); !st)
    return tl::unexpected(JsonError(400, st.error().message));
  return std::move(*body);
}

// The path's segments, each decoded on its own: an encoded "/" stays inside
// its segment, where no name rule lets it through.
std::vector<std::string> segments(std::string_view path) {
  std::vector<std::string> out;
  // The leading slash is dropped, so "/healthz" is one segment. "/" gives a single empty segment,
  // and "/healthz/" gives two, the last one empty, which is why it does not match "/healthz".
  if (path.starts_with('/')) path.remove_prefix(1);
  for (;;) {
    auto slash = path.find('/');
    std::string_view seg = path.substr(0, slash);
    auto pct = boost::urls::make_pct_string_view(seg);
    // A malformed escape keeps the segment's raw text instead of failing the request. Splitting
    // comes before decoding, so "/lives/a%2Fb" yields "lives" and "a/b", not three segments.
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
  // With equal counts required, a capture takes exactly one segment. That segment may be empty:
  // "/lives/" fits "/lives/:stream" with an empty stream, so handlers must still check what was
  // captured.
  if (want.size() != path.size()) return false;
  std::map<std::string, std::string> got;
  for (size_t i = 0; i < want.size(); ++i) {
    if (want[i].starts_with(':')) got[want[i].substr(1)] = path[i];
    else if (want[i] != path[i]) return false;
  }
  // Written after the last segment fitted, so a pattern that fails halfway leaves the caller's
  // params untouched.
  params = std::move(got);
  return true;
}

}  // namespace

// The content type is left to HttpResponse's default, application/json. The message is escaped by
// the JSON encoder, so it may quote text from the request.
HttpResponse JsonError(int status, std::string_view message) {
  return {.status = status, .body = jsonutil::Compact(json{{"error", std::string(message)}})};
}

std::string NewPIN() {
  // Values at or above the largest multiple of 10^6 are drawn again, so every
  // PIN is equally likely.
  constexpr uint32_t kLimit = 4294000000u;
  for (;;) {
    uint32_t v = 0;
    // A failed draw is repeated, so no PIN is made from a value the random source did not fill.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) continue;
    // 2^32 is 4294967296, so the top 967296 values are dropped. Kept, they would give 000000 to
    // 967295 one more chance than the PINs above.
    if (v >= kLimit) continue;
    char buf[8];
    // Padded to six digits, so 1000042 becomes "000042"; the buffer has room for them and the
    // terminating zero.
    std::snprintf(buf, sizeof buf, "%06u", v % 1000000u);
    return buf;
  }
}

const std::vector<Api::Route>& Api::routes() {
  // Order matters: find takes the first route whose path and method fit, so a literal path must
  // stand before a pattern whose capture would take it too. The table is built once and lives
  // until the program ends, which keeps the pointers find returns valid. A body limit of 0 makes
  // Refusal answer 413 to a GET that carries a body.
  static const std::vector<Route> table = {
      {"POST", protocol::kSessionEventPath, true, kMaxBodyBytes, &Api::sessionEvent},
      {"POST", protocol::kMetadataPath, true, kMaxBodyBytes, &Api::metadata},
      {"POST", protocol::kSyncPath, true, kMaxSyncBodyBytes, &Api::sync},
      {"POST", protocol::kSnapshotPath, true, kMaxBodyBytes, &Api::snapshot},
      {"GET", protocol::kAuthConfigPath, false, 0, &Api::authConfig},
      {"GET", "/healthz", false, 0, &Api::health},
      {"GET", protocol::kStreamsPath, false, 0, &Api::list},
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
  // HEAD has no rows of its own and is looked up as GET.
  const std::string_view method = req.method == "HEAD" ? std::string_view("GET") : std::string_view(req.method);
  path_known = false;
  for (const auto& r : routes()) {
    std::map<std::string, std::string> got;
    if (!matches(path, r.pattern, got)) continue;
    // A path some route names outright, rather than through a capture.
    if (got.empty()) path_known = true;
    // The search goes on after a path fits with the wrong method, since a later row may have the
    // right one. POST to "/healthz" ends with null and path_known true, while POST to "/lives/x"
    // fits through a capture and leaves it false.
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
  // A request without a route still gets a bound on its body.
  return r ? r->body_limit : kMaxBodyBytes;
}

std::optional<HttpResponse> Api::Refusal(const HttpRequest& req) const {
  // The host comes first, before the answer can tell whether a path exists.
  if (!policy_.HostAllowed(req.host)) return JsonError(421, "this server does not answer for that host");
  std::map<std::string, std::string> params;
  bool known = false;
  const Route* r = find(req, params, known);
  if (!r) {
    // No route uses another method, so these get 405 whatever the path. An unmatched GET, HEAD or
    // POST gets 405 just where a route names the path literally, and 404 otherwise.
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
  // Before the body is read it is empty and passes this test; Handle calls Refusal again with the
  // body in place, and then the size counts.
  if (req.body.size() > r->body_limit) return JsonError(413, "request body too large");
  return std::nullopt;
}

void Api::Handle(HttpRequest req, const Respond& respond) {
  // The request is a local copy that ends with this call. A handler whose answer waits for the
  // store must therefore copy what it needs into its callbacks and keep no reference to req.
  if (auto refused = Refusal(req)) return respond(std::move(*refused));
  bool known = false;
  // Cannot be null here: Refusal made the same lookup on the same method and path and answers when
  // it finds nothing. This second lookup puts the captures into req.params for the handler.
  const Route* r = find(req, req.params, known);
  (this->*(r->handler))(req, respond);
}

tl::expected<Upgrade, HttpResponse> Api::CheckUpgrade(const HttpRequest& req) const {
  // A missing parameter and an empty one both take the fallback, so "paneId=" means the main pane.
  auto get = [&](const char* key, const char* fallback) {
    auto it = req.query.find(key);
    return it == req.query.end() || it->second.empty() ? std::string(fallback) : it->second;
  };
  if (!policy_.HostAllowed(req.host)) return tl::unexpected(JsonError(421, "this server does not answer for that host"));
  Upgrade up;
  if (req.path == protocol::kBroadcastSocketPath) {
    if (!req.loopback) return tl::unexpected(JsonError(403, "publishing is accepted only from this machine"));
    // A browser always names the page that opens a socket; the relay never does.
    if (req.origin) return tl::unexpected(JsonError(403, "publishing is not accepted from web pages"));
    up = {.role = Upgrade::kPublisher, .stream = get("streamId", ""), .pane = get("paneId", "main")};
  } else if (req.path == protocol::kViewSocketPath || req.path == protocol::kChatSocketPath) {
    if (!policy_.PageAllowed(req.origin, req.host))
      return tl::unexpected(JsonError(403, "this page's origin may not use the server"));
    // A chat upgrade carries no stream or pane, so it leaves before the checks on ids and on the
    // registry.
    if (req.path == protocol::kChatSocketPath) return Upgrade{.role = Upgrade::kChat};
    up = {.role = Upgrade::kViewer, .stream = get("streamId", ""), .pane = get("paneId", "main")};
  } else {
    return tl::unexpected(JsonError(404, "not found"));
  }
  if (auto st = util::ValidStreamID(up.stream); !st) return tl::unexpected(JsonError(400, st.error().message));
  // Pane ids follow the same rule as stream ids; the prefix tells the client which of the two
  // failed.
  if (auto st = util::ValidStreamID(up.pane); !st)
    return tl::unexpected(JsonError(400, "invalid pane id: " + st.error().message));
  const Stream* s = registry_.Find(up.stream);
  // A viewer needs a known stream, whereas for a publisher s may be null from here on.
  if (up.role == Upgrade::kViewer && !s) return tl::unexpected(JsonError(404, "unknown stream"));
  if (up.role == Upgrade::kPublisher) {
    // A relay alone makes a stream, and each of its panes an emulator.
    if (!(s && s->row.live) && registry_.LiveStreams() >= kMaxLiveStreams)
      return tl::unexpected(JsonError(429, "too many live streams (" + std::to_string(kMaxLiveStreams) + ")"));
    // A pane the stream already has may be joined again at the limit. An unknown stream has no
    // panes yet, so there is nothing to count.
    if (s && !s->FindPane(up.pane) && s->panes.size() >= kMaxPanesPerStream)
      return tl::unexpected(JsonError(429, "too many panes (" + std::to_string(kMaxPanesPerStream) + ")"));
  }
  return up;
}

// --- the publishing calls ---

void Api::stored(const std::function<void(Done)>& write, std::function<HttpResponse()> apply,
                 const Respond& respond) {
  // Without a store the change is applied and answered before this call returns, and write is not
  // called.
  if (!store_) return respond(apply());
  // The completion may run after the handler returned, so it owns apply and a copy of respond.
  // Applying after success keeps the registry from showing a change the store refused.
  write([apply = std::move(apply), respond](errors::Status st) {
    if (st) return respond(apply());
    // The client keeps what it sent and sends it again on a 5xx; a write
    // refused for good must not come back.
    if (st.error().Is(errors::Kind::kInvalid)) return respond(JsonError(400, "cannot store: " + st.error().message));
    // This and the last case are 5xx, so the client keeps its data and tries again.
    if (st.error().Is(errors::Kind::kClosed)) return respond(JsonError(503, "the server is stopping"));
    respond(JsonError(507, "cannot store: " + st.error().message));
  });
}

void Api::sessionEvent(const HttpRequest& req, const Respond& respond) {
  auto body = streamBody(req.body);
  if (!body) return respond(body.error());
  protocol::SessionEvent ev;
  if (auto st = FromJson(*body, ev); !st) return respond(JsonError(400, st.error().message));
  if (ev.Event == protocol::kStartEvent) return start(ev.StreamID, respond);
  if (ev.Event == protocol::kPinEvent) return newPin(ev.StreamID, respond);
  if (ev.Event == protocol::kEndEvent) return end(ev, respond);
  // The name is cut to 32 bytes, so the answer does not echo a long one back.
  respond(JsonError(400, "unknown event \"" + ev.Event.substr(0, 32) + "\""));
}

namespace {

json pinAnswer(const std::string& id, const std::string& pin) {
  const protocol::SessionAnswer answer{
      .Ok = true, .StreamID = id, .Pin = pin, .Env = {{protocol::kPinVariable, pin}}};
  // Encoded and parsed again because ok takes a json value, while the field names come from the
  // protocol's own encoder. The PIN appears twice, as a field and as an environment variable.
  return json::parse(jsonutil::Encode(answer));
}

}  // namespace

void Api::start(const std::string& id, const Respond& respond) {
  // This pointer serves the checks before the write and is not captured, so the callbacks do not
  // depend on it.
  const Stream* s = registry_.Find(id);
  // Its relays check keys against the PIN they were started with: a second
  // start would leave them and the server with two different codes.
  if (s && s->row.live && Registry::Publishing(*s))
    return respond(JsonError(409, "the stream is live: its broadcaster is connected; end it first"));
  // A stream that is live but has no publisher may be started again at the limit, as it already
  // holds one of the places. An ended or unknown one needs a new place.
  if (!(s && s->row.live) && registry_.LiveStreams() >= kMaxLiveStreams)
    return respond(JsonError(429, "too many live streams (" + std::to_string(kMaxLiveStreams) + ")"));
  const std::string pin = NewPIN();
  // The row gets a hash of the PIN and a key derived from PIN and id, not the PIN itself, which
  // travels in the callback just to be put into the answer.
  const StreamRow row = registry_.StartRow(id, util::SHA256Hex(pin), JoinKey(pin, id));
  stored([this, row](Done done) { store_->SaveStream(row, std::move(done)); },
         [this, row, pin] {
           registry_.Started(row);
           // Reset after the new row is in the registry; if the write fails, the guesses stay
           // counted against the old code.
           guesses_.ResetStream(row.id);
           return ok(pinAnswer(row.id, pin));
         },
         respond);
}

// The owner gives a live stream a new join code (after guessing, say).
void Api::newPin(const std::string& id, const Respond& respond) {
  const Stream* s = registry_.Find(id);
  if (!s) return respond(JsonError(404, "unknown stream"));
  if (!s->row.live) return respond(JsonError(409, "the stream has ended"));
  const std::string pin = NewPIN();
  // A copy with two fields changed, so the start time and the rest survive. Unlike start, this
  // works while a relay is connected.
  StreamRow row = s->row;
  row.pin_hash = util::SHA256Hex(pin);
  row.join_key = JoinKey(pin, id);
  stored([this, row](Done done) { store_->SaveStream(row, std::move(done)); },
         [this, row, pin] {
           registry_.Updated(row);
           guesses_.ResetStream(row.id);
           return ok(pinAnswer(row.id, pin));
         },
         respond);
}

void Api::end(const protocol::SessionEvent& ev, const Respond& respond) {
  const Stream* s = registry_.Find(ev.StreamID);
  if (!s) return respond(JsonError(404, "unknown stream"));
  // Cuts the message and the conclusion separately, each to kMaxEndTextBytes bytes.
  auto clipped = [](std::string text) {
    if (text.size() > kMaxEndTextBytes) text.resize(kMaxEndTextBytes);
    return text;
  };
  const StreamRow row = registry_.EndRow(*s, clipped(ev.Message), clipped(ev.Conclusion));
  stored([this, row](Done done) { store_->SaveStream(row, std::move(done)); },
         [this, row] {
           registry_.Ended(row);
           guesses_.ResetStream(row.id);
           return ok({{"ok", true}});
         },
         respond);
}

void Api::metadata(const HttpRequest& req, const Respond& respond) {
  // Measured on the raw body before parsing, so an oversized record costs no parse. The receivedAt
  // added below is not counted.
  if (req.body.size() > kMaxRecordBytes) return respond(JsonError(413, "metadata record too large"));
  auto body = streamBody(req.body);
  if (!body) return respond(body.error());
  const std::string id = jsonutil::String(*body, "streamId");
  if (!registry_.Find(id)) return respond(JsonError(404, "unknown stream"));
  (*body)["receivedAt"] = NowMillis();
  // Shared by the two callbacks: the write reads the text, and apply, which runs after it, moves
  // it into the registry.
  auto record = std::make_shared<std::string>(jsonutil::Compact(*body));
  stored([this, id, record](Done done) { store_->AddRecord(id, *record, std::move(done)); },
         [this, id, record] {
           // Looked up again by id, as the write may have taken a while and no pointer was kept
           // across it.
           if (Stream* s = registry_.Find(id)) registry_.AddRecord(*s, std::move(*record), false);
           return ok({{"ok", true}});
         },
         respond);
}

void Api::sync(const HttpRequest& req, const Respond& respond) {
  auto body = streamBody(req.body);
  if (!body) return respond(body.error());
  protocol::SyncLines in;
  // Lines is optional in the parsed form, so a body without it must be refused here before it is
  // read below.
  if (auto st = FromJson(*body, in); !st || !in.Lines) return respond(JsonError(400, "lines must be an array of strings"));
  const std::string& id = in.StreamID;
  std::map<std::string, int64_t> counts;
  auto rows = std::make_shared<std::vector<std::pair<std::string, std::string>>>();
  for (const std::string& text : *in.Lines) {
    // Parsed to learn the kind; the stored text stays as it came. Two lines of type "user" and one
    // that does not parse give the counts {"user": 2, "other": 1}.
    auto record = jsonutil::Parse(text);
    // A record's kind is its "type", as Claude Code writes it.
    std::string kind = record ? shortText(*record, "type", 64) : "";
    if (kind.empty()) kind = "other";
    ++counts[kind];
    rows->emplace_back(kind, text);
  }
  // The stream need not be in the registry, since the lines go to the store alone. Without a store
  // they are counted and dropped.
  stored([this, id, rows](Done done) { store_->AddTranscriptLines(id, std::move(*rows), std::move(done)); },
         [counts] { return ok({{"ok", true}, {"counts", counts}}); }, respond);
}

void Api::snapshot(const HttpRequest& req, const Respond& respond) {
  auto body = streamBody(req.body);
  if (!body) return respond(body.error());
  protocol::Snapshot in;
  if (auto st = FromJson(*body, in); !st) return respond(JsonError(400, st.error().message));
  const Stream* s = registry_.Find(in.StreamID);
  if (!s) return respond(JsonError(404, "unknown stream"));
  StreamRow row = s->row;
  row.snapshot = std::move(in.Screen);
  stored([this, row](Done done) { store_->SaveStream(row, std::move(done)); },
         [this, row] {
           // Copies the snapshot alone. The rest of row is as old as the request, and putting it
           // back whole could undo a change made while the write was under way.
           if (Stream* now = registry_.Find(row.id)) now->row.snapshot = row.snapshot;
           return ok({{"ok", true}});
         },
         respond);
}

// --- what anyone may read ---

void Api::authConfig(const HttpRequest&, const Respond& respond) {
  respond(ok({{"authRequired", false}, {"clientId", ""}, {"keycloakUrl", ""}, {"realm", ""}}));
}

void Api::health(const HttpRequest&, const Respond& respond) {
  // A server without a store reports its store as ok, so running without one does not count as a
  // failure.
  json store = {{"ok", true}};
  bool healthy = true;
  if (store_) {
    const StoreHealth h = store_->Health();
    healthy = h.ok;
    store = {{"ok", h.ok},
             {"cause", h.cause},
             {"failingSince", h.failing_since},
             {"waiting", h.waiting},
             {"waitingBytes", h.waiting_bytes},
             {"dropped", h.dropped}};
  }
  HttpResponse r = ok({{"ok", healthy}, {"store", store}, {"liveStreams", registry_.LiveStreams()}});
  // A balancer or a monitor reads the status alone.
  if (!healthy) r.status = 503;
  respond(std::move(r));
}

void Api::list(const HttpRequest&, const Respond& respond) {
  std::vector<const Stream*> all;
  for (const auto& [id, s] : registry_.All()) all.push_back(&s);
  // Live streams first, then the latest start first; equal ones keep the registry's order.
  std::stable_sort(all.begin(), all.end(), [](const Stream* a, const Stream* b) {
    if (a->row.live != b->row.live) return a->row.live;
    return a->row.started_at > b->row.started_at;
  });
  // Cut after sorting, so what falls off is the end of that order.
  if (all.size() > kMaxListedStreams) all.resize(kMaxListedStreams);
  std::string out = "{\"streams\":[";
  for (size_t i = 0; i < all.size(); ++i) {
    const std::string* preview = nullptr;
    // The first kListedPreviews entries get a preview; the others pass null.
    if (i < kListedPreviews)
      if (Stream* s = registry_.Find(all[i]->row.id)) preview = &registry_.Preview(*s);
    out += (i ? "," : "") + registry_.StreamJSON(*all[i], false, preview);
  }
  respond({.body = out + "]}"});
}

void Api::stream(const HttpRequest& req, const Respond& respond) {
  const std::string& id = req.params.at("stream");
  // Refused with the same 404 status as an unknown stream, but a different message.
  if (!util::ValidStreamID(id)) return respond(JsonError(404, "not found"));
  const Stream* s = registry_.Find(id);
  if (!s) return respond(JsonError(404, "unknown stream"));
  respond({.body = registry_.StreamJSON(*s, true)});
}

// The timeline in pages of about kTimelinePageBytes: "after" names the last
// record the reader has, "next" the last one of this page, and "more" says
// whether later ones wait.
void Api::timeline(const HttpRequest& req, const Respond& respond) {
  const Stream* s = registry_.Find(req.params.at("stream"));
  if (!s) return respond(JsonError(404, "unknown stream"));
  uint64_t after = 0;
  if (auto q = req.query.find("after"); q != req.query.end()) {
    const std::string& v = q->second;
    // Nineteen digits at most: 9999999999999999999 is below 2^64, so stoull can neither overflow
    // nor meet a character it cannot read.
    if (v.empty() || v.size() > 19 || v.find_first_not_of("0123456789") != std::string::npos)
      return respond(JsonError(400, "after must be a record number"));
    after = std::stoull(v);
  }
  // A binary search, so the records must stay sorted by seq. It finds the first one above after:
  // with 3, 5 and 8 stored and after=5, the page begins at 8.
  auto it = std::upper_bound(s->records.begin(), s->records.end(), after,
                             [](uint64_t seq, const Record& r) { return seq < r.seq; });
  std::string out = "{\"records\":[";
  // Starts at after, so an empty page hands the reader its own position back.
  uint64_t next = after;
  size_t bytes = 0;
  // The first record goes out whatever its size; otherwise one larger than a page would stop the
  // reader there for good.
  for (; it != s->records.end() && (bytes == 0 || bytes + it->json.size() <= kTimelinePageBytes); ++it) {
    out += bytes ? "," : "";
    out += it->json;
    bytes += it->json.size() + 1;
    next = it->seq;
  }
  out += "],\"next\":" + std::to_string(next) + ",\"more\":" + (it != s->records.end() ? "true" : "false") + "}";
  respond({.body = std::move(out)});
}

void Api::screen(const HttpRequest& req, const Respond& respond) {
  const Stream* s = registry_.Find(req.params.at("stream"));
  if (!s) return respond(JsonError(404, "unknown stream"));
  auto q = req.query.find("paneId");
  // The empty value counts as missing, as in CheckUpgrade.
  const std::string pane = q == req.query.end() || q->second.empty() ? std::string(kMainPane) : q->second;
  const Pane* p = s->FindPane(pane);
  if (!p) return respond(JsonError(404, "unknown pane"));
  respond(ok({{"paneId", p->id}, {"columns", p->Columns()}, {"rows", p->Rows()}, {"text", p->Text()}}));
}

void Api::index(const HttpRequest&, const Respond& respond) {
  HttpResponse page = ServeAsset(web_dir_, "index.html");
  // Without a usable index.html in the web directory, a built-in page lists the streams instead,
  // in the registry's order.
  if (page.status == 200) return respond(std::move(page));
  std::vector<std::pair<std::string, bool>> all;
  for (const auto& [id, s] : registry_.All()) all.emplace_back(id, s.row.live);
  if (all.size() > kMaxListedStreams) all.resize(kMaxListedStreams);
  respond(IndexPage(all));
}

void Api::viewerPage(const HttpRequest& req, const Respond& respond) {
  // Checks the form of the id, not whether the stream exists: the same page is served for an
  // unknown one.
  if (!util::ValidStreamID(req.params.at("stream"))) return respond(notFound(req));
  respond(ServeAsset(web_dir_, "viewer.html"));
}

void Api::asset(const HttpRequest& req, const Respond& respond) { respond(ServeAsset(web_dir_, req.params.at("name"))); }

}  // namespace orvane::serve
