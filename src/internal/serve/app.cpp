/*
 * Holds the streams in memory, with their panes, emulated screens, records and chat, and passes
 * messages between relays, viewers and chat rooms over the hub's topics. A relay's output goes
 * into its pane's screen and on to that pane's viewers; viewers' keys travel the other way on a
 * keys topic. Handle serves the same state over HTTP and returns its answers directly. Rows,
 * records and chat lines go to the optional store as they change, while screens are marked dirty
 * and wait for PersistScreens. Load should run before the rest, since it replaces records and
 * chat. No lock is taken here, so calls must come one at a time.
 */
#include "internal/serve/app.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "internal/serve/static.h"
#include "internal/util/util.h"
#include "termstyle/termstyle.h"
#include "jsonutil/jsonutil.h"

namespace orvane::serve {
namespace {

using jsonutil::json;

// The size of a pane until its relay reports one, and of the blank screen shown for an unknown
// pane.
constexpr int kDefaultColumns = 80;
constexpr int kDefaultRows = 24;
// This pane stands first in its stream and is the fallback route for keys.
constexpr std::string_view kMainPane = "main";
// The orchestrator's chat joins this room and follows every live stream.
constexpr std::string_view kDefaultRoom = "default";
// 65536 bytes, applied to the message and the conclusion separately.
constexpr size_t kMaxEndTextBytes = 64 << 10;

HttpResponse ok(const json& j) { return {.status = 200, .body = jsonutil::Compact(j)}; }

std::string shortText(const json& obj, const char* key, size_t max) {
  std::string v = jsonutil::String(obj, key);
  if (v.size() > max) v.resize(max);
  return v;
}

// A null stream leaves the id out, for listeners of one stream's own topic; chat messages carry
// it, because the default room hears about several streams.
std::string viewersText(int n, const std::string* stream) {
  json j = {{"type", "viewers"}, {"count", n}};
  if (stream) j["streamId"] = *stream;
  return jsonutil::Compact(j);
}

// A publishing call's body: a JSON object naming a valid stream, or the
// answer that refuses it.
tl::expected<json, HttpResponse> streamBody(const std::string& text) {
  auto body = jsonutil::Parse(text);
  if (!body || !body->is_object()) return tl::unexpected(JsonError(400, "body is not a JSON object"));
  // The handlers below read streamId again from the returned object and rely on this check.
  if (auto st = util::ValidStreamID(jsonutil::String(*body, "streamId")); !st)
    return tl::unexpected(JsonError(400, st.error().message));
  return std::move(*body);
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
    // A failed draw is repeated and not turned into a PIN.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) continue;
    // The values dropped are 4294000000 to 4294967295, which would favour the PINs 000000 to
    // 967295.
    if (v >= kLimit) continue;
    char buf[8];
    std::snprintf(buf, sizeof buf, "%06u", v % 1000000u);
    return buf;
  }
}

int64_t NowMillis() {
  // Wall-clock time since the Unix epoch. It can jump when the system clock is set, so it suits
  // timestamps and not the measuring of intervals.
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

App::App(Hub& hub, Store* store, std::string web_dir) : hub_(hub), store_(store), web_dir_(std::move(web_dir)) {}

App::~App() = default;

errors::Status App::Load() {
  if (!store_) return {};
  // Asks for no more records and chat lines than memory keeps, the same limits addRecord and
  // ChatLine hold to.
  auto loaded = store_->Load(kMaxRecordsKept, kChatHistory);
  if (!loaded) return tl::unexpected(loaded.error());
  for (auto& ls : *loaded) {
    // A stored row whose id breaks the naming rule is skipped with its panes, records and chat;
    // the others still load.
    if (!util::ValidStreamID(ls.row.id)) continue;
    Stream& s = streams_[ls.row.id];
    s.row = ls.row;
    // Whether its relay comes back is not known yet: not live until it does.
    s.interrupted = s.row.live;
    for (auto& p : ls.panes) {
      Pane& pane = ensurePane(s, p.pane_id);
      // The stored bytes redraw the screen on a fresh terminal of its size.
      pane.screen->Resize(p.columns, p.rows);
      pane.screen->Feed(p.screen);
      // The screen now equals what the store holds, so PersistScreens has nothing to write back.
      pane.dirty = false;
    }
    s.records.assign(ls.records.begin(), ls.records.end());
    // Tested first because indexing chat_ would create an empty entry for a stream without chat.
    if (!ls.chat.empty()) chat_[ls.row.id].assign(ls.chat.begin(), ls.chat.end());
  }
  return {};
}

// --- streams and panes ---

App::Stream* App::findStream(const std::string& id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : &it->second;
}
const App::Stream* App::findStream(const std::string& id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : &it->second;
}
bool App::StreamKnown(const std::string& stream) const { return findStream(stream) != nullptr; }

App::Stream& App::ensureStream(const std::string& id, bool live) {
  // The live argument counts just for a new stream. An existing one keeps its state, so a relay
  // that joins an ended stream does not revive it; a start event does.
  auto [it, fresh] = streams_.try_emplace(id);
  if (fresh) {
    it->second.row = {.id = id, .live = live, .started_at = NowMillis()};
    // Saved at once, so the store has the stream's row before its records or panes arrive.
    saveStream(it->second);
  }
  return it->second;
}

App::Pane* App::findPane(Stream& s, const std::string& pane) {
  for (auto& p : s.panes)
    if (p.id == pane) return &p;
  return nullptr;
}

App::Pane& App::ensurePane(Stream& s, const std::string& pane) {
  if (Pane* p = findPane(s, pane)) return *p;
  Pane p{.id = pane, .screen = std::make_unique<Screen>(kDefaultColumns, kDefaultRows)};
  // The main pane goes to the front even when another pane connected first, so lists of panes
  // begin with it; the others follow in order of arrival.
  auto pos = pane == kMainPane ? s.panes.begin() : s.panes.end();
  return *s.panes.insert(pos, std::move(p));
}

std::string App::panesJSON(const Stream& s) const { return jsonutil::Compact(panesArray(s)); }

jsonutil::json App::panesArray(const Stream& s) const {
  json arr = json::array();
  // A pane stays listed after its relay left, with live false; its last screen can still be read.
  for (const auto& p : s.panes)
    arr.push_back({{"paneId", p.id},
                   {"columns", p.screen->Columns()},
                   {"rows", p.screen->Rows()},
                   {"live", p.publishers > 0}});
  return arr;
}

// Counted from the hub's subscribers, so there is no second counter to keep in step.
int App::viewers(const std::string& stream) const { return hub_.Count(StreamTopic(stream)); }

const char* App::stateOf(const Stream& s) {
  // Ended wins over interrupted, whose flag may still be set on a stream that has ended.
  if (!s.row.live) return "ended";
  return s.interrupted ? "interrupted" : "live";
}

void App::setInterrupted(Stream& s, bool interrupted) {
  // Nothing is published unless the flag changes, so a second relay joining does not repeat the
  // state.
  if (s.interrupted == interrupted) return;
  s.interrupted = interrupted;
  // An ended stream changes its flag silently: its viewers were told of the end, and its state
  // stays "ended".
  if (s.row.live)
    publishStream(s.row.id, jsonutil::Compact(json{{"type", "state"}, {"state", stateOf(s)}}));
}

std::string App::streamJSON(const Stream& s, bool detail) const {
  json j = {{"streamId", s.row.id},
            {"live", s.row.live && !s.interrupted},
            {"state", stateOf(s)},
            {"startedAt", s.row.started_at},
            {"endedAt", s.row.ended_at},
            {"viewers", viewers(s.row.id)}};
  // The long texts and the panes are left out of the list of streams and given for a single one.
  if (detail) {
    j["message"] = s.row.message;
    j["conclusion"] = s.row.conclusion;
    j["panes"] = panesArray(s);
  }
  return jsonutil::Compact(j);
}

void App::saveStream(const Stream& s) {
  if (store_) store_->SaveStream(s.row);
}

void App::publishStream(const std::string& stream, std::string text) {
  hub_.Publish(StreamTopic(stream), TextMessage(std::move(text)));
}

void App::publishPanes(const Stream& s) {
  // Joined as text, since panesJSON has already encoded its part.
  publishStream(s.row.id, "{\"panes\":" + panesJSON(s) + ",\"type\":\"panes\"}");
}

void App::addRecord(Stream& s, std::string_view stream_id, std::string record_json) {
  // The record must be finished JSON text: it is put into the message below, and into the
  // timeline, without further escaping. Memory drops the oldest beyond kMaxRecordsKept, while the
  // store is handed each new one.
  s.records.push_back(record_json);
  while (s.records.size() > kMaxRecordsKept) s.records.pop_front();
  if (store_) store_->AddRecord(std::string(stream_id), record_json);
  publishStream(std::string(stream_id), "{\"record\":" + record_json + ",\"type\":\"metadata\"}");
}

void App::PersistScreens() {
  for (auto& [id, s] : streams_)
    for (auto& p : s.panes) {
      // Output and size changes set the flag, so a quiet pane costs nothing however often this
      // runs.
      if (!p.dirty) continue;
      p.dirty = false;
      if (store_)
        store_->SavePane(id, {.pane_id = p.id,
                              .columns = p.screen->Columns(),
                              .rows = p.screen->Rows(),
                              .screen = RenderGrid(p.screen->Snapshot())});
    }
}

// --- HTTP ---

HttpResponse App::Handle(const HttpRequest& req) {
  const std::string& path = req.path;
  if (req.method == "POST") {
    const bool publishing = path == "/api/lives/session-event" || path == "/api/lives/metadata" ||
                            path == "/api/lives/sync" || path == "/_relay/snapshot";
    // An unknown path gets its 404 before the loopback test, so 403 is given for publishing paths
    // alone.
    if (!publishing) return JsonError(404, "not found");
    if (!req.loopback) return JsonError(403, "publishing is accepted only from this machine");
    if (path == "/api/lives/session-event") return sessionEvent(req);
    if (path == "/api/lives/metadata") return metadata(req);
    if (path == "/api/lives/sync") return sync(req);
    // The one path left of the list above. A path added there needs its own branch before this
    // line, or it would be taken for a snapshot.
    return snapshot(req);
  }
  if (req.method != "GET" && req.method != "HEAD") return JsonError(405, "method not allowed");
  // Must come before the prefix test, or "auth-config" would be looked up as a stream id.
  if (path == "/api/lives/auth-config")
    return ok({{"authRequired", false}, {"clientId", ""}, {"keycloakUrl", ""}, {"realm", ""}});
  if (path == "/api/lives" || path.starts_with("/api/lives/")) return lives(req);
  return page(req);
}

HttpResponse App::sessionEvent(const HttpRequest& req) {
  auto body = streamBody(req.body);
  if (!body) return body.error();
  const std::string id = jsonutil::String(*body, "streamId");
  const std::string event = jsonutil::String(*body, "event");
  if (event == "start") {
    // Creates the stream or takes the one already there. The fields set below clear what an
    // earlier run under the same id left, such as its end time and conclusion.
    Stream& s = ensureStream(id, true);
    const std::string pin = NewPIN();
    s.row.live = true;
    s.row.started_at = NowMillis();
    s.row.ended_at = 0;
    s.row.message.clear();
    s.row.conclusion.clear();
    // The row keeps the hash; the PIN itself leaves in this answer and is not stored, so it cannot
    // be shown again later.
    s.row.pin_hash = SHA256Hex(pin);
    s.interrupted = false;  // its relay is on its way
    saveStream(s);
    return ok({{"ok", true}, {"streamId", id}, {"pin", pin}, {"env", {{"ORVANE_KEYBOARD_PIN", pin}}}});
  }
  if (event == "end") {
    Stream* s = findStream(id);
    if (!s) return JsonError(404, "unknown stream");
    // From here on PublisherBinary drops output, so the screens saved below are the ones the
    // stream ended with.
    s->row.live = false;
    s->row.ended_at = NowMillis();
    s->row.message = shortText(*body, "message", kMaxEndTextBytes);
    s->row.conclusion = shortText(*body, "conclusion", kMaxEndTextBytes);
    saveStream(*s);
    // Writes the final screens now instead of leaving them to a later call.
    PersistScreens();
    publishStream(id, jsonutil::Compact(json{
                          {"type", "end"}, {"message", s->row.message}, {"conclusion", s->row.conclusion}}));
    return ok({{"ok", true}});
  }
  return JsonError(400, "unknown event \"" + event.substr(0, 32) + "\"");
}

HttpResponse App::metadata(const HttpRequest& req) {
  // Tested before parsing, on the raw body.
  if (req.body.size() > kMaxRecordBytes) return JsonError(413, "metadata record too large");
  auto body = streamBody(req.body);
  if (!body) return body.error();
  const std::string id = jsonutil::String(*body, "streamId");
  Stream* s = findStream(id);
  if (!s) return JsonError(404, "unknown stream");
  (*body)["receivedAt"] = NowMillis();
  // By now the record carries the server's time, which replaces a receivedAt the client may have
  // sent.
  addRecord(*s, id, jsonutil::Compact(*body));
  return ok({{"ok", true}});
}

HttpResponse App::sync(const HttpRequest& req) {
  auto body = streamBody(req.body);
  if (!body) return body.error();
  const std::string id = jsonutil::String(*body, "streamId");
  auto lines = body->find("lines");
  if (lines == body->end() || !lines->is_array()) return JsonError(400, "lines must be an array of strings");
  std::map<std::string, int64_t> counts;
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& line : *lines) {
    // One entry that is not a string refuses the whole call. Nothing was stored yet, as the rows
    // are handed over after the loop.
    if (!line.is_string()) return JsonError(400, "lines must be an array of strings");
    const std::string& text = line.get_ref<const std::string&>();
    auto record = jsonutil::Parse(text);
    // A record's kind is its "type", as Claude Code writes it.
    std::string kind = record ? shortText(*record, "type", 64) : "";
    if (kind.empty()) kind = "other";
    ++counts[kind];
    rows.emplace_back(kind, text);
  }
  // Without a store the lines are dropped, but the answer still carries their counts.
  if (store_) store_->AddTranscriptLines(id, std::move(rows));
  return ok({{"ok", true}, {"counts", counts}});
}

HttpResponse App::snapshot(const HttpRequest& req) {
  auto body = streamBody(req.body);
  if (!body) return body.error();
  const std::string id = jsonutil::String(*body, "streamId");
  Stream* s = findStream(id);
  if (!s) return JsonError(404, "unknown stream");
  // Kept in the stream's row, apart from the panes' emulated screens, which this call does not
  // touch.
  s->row.snapshot = jsonutil::String(*body, "snapshot");
  saveStream(*s);
  return ok({{"ok", true}});
}

HttpResponse App::lives(const HttpRequest& req) {
  if (req.path == "/api/lives") {
    std::vector<const Stream*> list;
    for (const auto& [id, s] : streams_) list.push_back(&s);
    // Live streams first, then the latest start first; ties keep the order of the map.
    std::stable_sort(list.begin(), list.end(), [](const Stream* a, const Stream* b) {
      if (a->row.live != b->row.live) return a->row.live;
      return a->row.started_at > b->row.started_at;
    });
    std::string out = "{\"streams\":[";
    for (size_t i = 0; i < list.size(); ++i) out += (i ? "," : "") + streamJSON(*list[i], false);
    return {.body = out + "]}"};
  }
  std::string rest = req.path.substr(std::string_view("/api/lives/").size());
  std::string tail;
  // Splits at the first slash: "abc/screen" gives the id "abc" and the tail "screen". The tail
  // keeps further slashes, so "abc/screen/x" ends in the last 404, while "abc/" has an empty tail
  // and answers like "abc".
  if (auto slash = rest.find('/'); slash != std::string::npos) {
    tail = rest.substr(slash + 1);
    rest.resize(slash);
  }
  if (!util::ValidStreamID(rest)) return JsonError(404, "not found");
  const Stream* s = findStream(rest);
  if (!s) return JsonError(404, "unknown stream");
  if (tail.empty()) return {.body = streamJSON(*s, true)};
  if (tail == "timeline") {
    std::string out = "{\"records\":[";
    bool first = true;
    // The records are JSON text already and are joined with commas, not parsed again.
    for (const auto& r : s->records) {
      out += first ? "" : ",";
      out += r;
      first = false;
    }
    return {.body = out + "]}"};
  }
  if (tail == "screen") {
    auto q = req.query.find("paneId");
    // A missing paneId and an empty one both mean the main pane.
    const std::string pane = q == req.query.end() || q->second.empty() ? std::string(kMainPane) : q->second;
    for (const auto& p : s->panes) {
      if (p.id != pane) continue;
      return ok({{"paneId", p.id},
                 {"columns", p.screen->Columns()},
                 {"rows", p.screen->Rows()},
                 {"text", GridText(p.screen->Snapshot())}});
    }
    return JsonError(404, "unknown pane");
  }
  return JsonError(404, "not found");
}

HttpResponse App::page(const HttpRequest& req) {
  if (req.path == "/") {
    HttpResponse index = ServeAsset(web_dir_, "index.html");
    // If index.html cannot be served, a built-in page lists the streams instead.
    if (index.status == 200) return index;
    std::vector<std::pair<std::string, bool>> list;
    for (const auto& [id, s] : streams_) list.emplace_back(id, s.row.live);
    return IndexPage(list);
  }
  if (req.path.starts_with("/lives/")) {
    // 7 is the length of "/lives/", as 8 below is that of "/assets/". The id's form is checked,
    // but not whether the stream exists.
    const std::string id = req.path.substr(7);
    if (!util::ValidStreamID(id)) return {.status = 404, .content_type = "text/plain", .body = "not found\n"};
    return ServeAsset(web_dir_, "viewer.html");
  }
  if (req.path.starts_with("/assets/")) return ServeAsset(web_dir_, req.path.substr(8));
  return {.status = 404, .content_type = "text/plain", .body = "not found\n"};
}

// --- publishers ---

void App::PublisherJoined(const std::string& stream, const std::string& pane) {
  // A relay may come back to a server that lost its stream (another data
  // directory): it is live, since something publishes.
  Stream& s = ensureStream(stream, true);
  Pane& p = ensurePane(s, pane);
  // Counts relays per pane, as a new connection may arrive before the old one is gone. Viewers
  // hear of it when the count leaves zero, not for each further relay.
  if (++p.publishers == 1) publishPanes(s);
  setInterrupted(s, false);
}

void App::PublisherLeft(const std::string& stream, const std::string& pane) {
  Stream* s = findStream(stream);
  if (!s) return;
  Pane* p = findPane(*s, pane);
  // A leave without a matching join is ignored, which keeps the count from going below zero.
  if (!p || p->publishers == 0) return;
  if (--p->publishers == 0) publishPanes(*s);
  // One pane with a relay is enough to keep the stream from being interrupted. With two panes of
  // one relay each, the first to leave changes the list of panes, and the second sets the state.
  const bool any = std::any_of(s->panes.begin(), s->panes.end(), [](const Pane& q) { return q.publishers > 0; });
  if (!any) setInterrupted(*s, true);
}

void App::PublisherBinary(const std::string& stream, const std::string& pane, std::string_view payload) {
  // ttyd's output messages carry the type byte "0"; other types are not output.
  if (payload.empty() || payload[0] != '0') return;
  Stream* s = findStream(stream);
  // An ended stream's last screen is the one it ended with: what a terminal
  // server still sends while it goes (a tmux client clearing its terminal
  // as it detaches) is not part of the broadcast.
  if (!s || !s->row.live) return;
  // Output may come before the relay reported a size; the pane then starts at the default one.
  Pane& p = ensurePane(*s, pane);
  std::string_view out = payload.substr(1);
  p.screen->Feed(out);
  p.dirty = true;
  // Drops the cached drawing, so the next viewer gets a screen that includes this output.
  p.drawn.clear();
  // A message with the type byte alone has nothing to send on.
  if (out.empty()) return;
  Message m = BinaryMessage(std::string(out));
  m.output = true;
  hub_.Publish(PaneTopic(stream, pane), m);
}

void App::PublisherText(const std::string& stream, const std::string& pane, std::string_view text) {
  Stream* s = findStream(stream);
  if (!s) return;
  auto j = jsonutil::Parse(text);
  if (!j || !j->is_object()) return;
  auto c = j->find("columns");
  auto r = j->find("rows");
  // An object with exactly these two keys is a size report; anything else is a metadata record.
  // {"columns":100,"rows":30} resizes the pane, and the same with a third key is kept as a record.
  if (j->size() == 2 && c != j->end() && r != j->end()) {
    if (!s->row.live || !c->is_number_integer() || !r->is_number_integer()) return;
    // Read as 64-bit and checked against the limits before the casts to int below, so a huge
    // number is refused and not cut to a small one.
    const int64_t columns = c->get<int64_t>(), rows = r->get<int64_t>();
    if (columns < 1 || rows < 1 || columns > Screen::kMaxSide || rows > Screen::kMaxSide) return;
    Pane& p = ensurePane(*s, pane);
    p.screen->Resize(static_cast<int>(columns), static_cast<int>(rows));
    p.dirty = true;
    // The cached drawing was made for the old size.
    p.drawn.clear();
    hub_.Publish(PaneTopic(stream, pane), TextMessage(jsonutil::Compact(json{
                                              {"type", "size"}, {"columns", columns}, {"rows", rows}})));
    return;
  }
  if (text.size() > kMaxRecordBytes) return;
  (*j)["receivedAt"] = NowMillis();
  addRecord(*s, stream, jsonutil::Compact(*j));
}

// --- viewers ---

std::vector<Message> App::ViewerScreen(const std::string& stream, const std::string& pane) {
  auto draw = [](const Screen& screen) {
    return std::vector<Message>{
        TextMessage(jsonutil::Compact(
            json{{"type", "screen"}, {"columns", screen.Columns()}, {"rows", screen.Rows()}})),
        BinaryMessage(RenderGrid(screen.Snapshot()))};
  };
  if (Stream* s = findStream(stream))
    if (Pane* p = findPane(*s, pane)) {
      // Drawn once and reused for later viewers until output or a resize clears it, so many
      // viewers arriving at a quiet pane cost one rendering. Callers get a copy.
      if (p->drawn.empty()) p->drawn = draw(*p->screen);
      return p->drawn;
    }
  // An unknown stream or pane gets a blank screen of the default size, not an error.
  return draw(Screen(kDefaultColumns, kDefaultRows));
}

std::vector<Message> App::ViewerWelcome(const std::string& stream, const std::string& pane) {
  const Stream* s = findStream(stream);
  // For an unknown stream the greeting says live false, state "ended" and no panes. The pane and
  // stream names pass through the JSON encoder, which quotes them.
  std::string hello = "{\"live\":" + std::string(s && s->row.live && !s->interrupted ? "true" : "false") +
                      ",\"paneId\":" + jsonutil::Compact(json(pane)) +
                      ",\"panes\":" + (s ? panesJSON(*s) : std::string("[]")) +
                      ",\"state\":\"" + (s ? stateOf(*s) : "ended") + "\",\"streamId\":" +
                      jsonutil::Compact(json(stream)) + ",\"type\":\"hello\",\"viewers\":" +
                      std::to_string(viewers(stream)) + "}";
  std::vector<Message> out{TextMessage(std::move(hello))};
  // Moving is fine here: ViewerScreen returned a copy, so the pane's cached drawing stays whole.
  for (auto& m : ViewerScreen(stream, pane)) out.push_back(std::move(m));
  return out;
}

void App::ViewerText(const std::string& stream, const std::string& pane, std::string_view text) {
  // Tested before parsing, so an oversized message costs nothing more.
  if (text.size() > kMaxKeyboardBytes) return;
  auto j = jsonutil::Parse(text);
  if (!j || !j->is_object()) return;
  const std::string type = jsonutil::String(*j, "type");
  // Keys are all that is passed on to a relay; other types are dropped without an answer.
  if (type != "input" && type != "special-key") return;
  const Stream* s = findStream(stream);
  if (!s) return;
  // The relay checks the hash too; a wrong one need not travel there.
  if (!s->row.pin_hash.empty() && jsonutil::String(*j, "pinHash") != s->row.pin_hash) return;
  const std::string named = jsonutil::String(*j, "paneId");
  // The pane named in the message wins over the one this viewer is watching.
  std::string target = named.empty() ? pane : named;
  // Any pane's relay types into the window the message names, so a message
  // that names its pane may go through the main pane's relay when its own
  // relay is not connected.
  if (!named.empty() && hub_.Count(KeysTopic(stream, target)) == 0) target = kMainPane;
  // The text goes on unchanged, so the relay still finds the hash and the pane's name in it.
  hub_.Publish(KeysTopic(stream, target), TextMessage(std::string(text)));
}

void App::ViewersChanged(const std::string& stream) {
  const int n = viewers(stream);
  // Viewers of the stream get the count without its id; the chat rooms get it with the id.
  publishStream(stream, viewersText(n, nullptr));
  Message chat = TextMessage(viewersText(n, &stream));
  hub_.Publish(ChatTopic(stream), chat);
  // The default room hears of the other streams too; the test keeps it from getting its own
  // message twice.
  if (stream != kDefaultRoom) hub_.Publish(ChatTopic(kDefaultRoom), chat);
}

// --- chat ---

std::vector<Message> App::ChatWelcome(const std::string& stream) {
  std::vector<Message> out;
  // Looked up with find, so greeting a room without chat does not create an entry for it.
  if (auto it = chat_.find(stream); it != chat_.end())
    for (const auto& line : it->second)
      out.push_back(TextMessage(jsonutil::Compact(json{{"type", "chat"},
                                                       {"username", line.username},
                                                       {"text", line.text},
                                                       {"streamId", stream},
                                                       {"timestamp", line.timestamp}})));
  // The default room follows many streams and gets a count for each live one, interrupted ones
  // included; another room gets its own count.
  if (stream == kDefaultRoom) {
    for (const auto& [id, s] : streams_)
      if (s.row.live) out.push_back(TextMessage(viewersText(viewers(id), &id)));
  } else {
    out.push_back(TextMessage(viewersText(viewers(stream), &stream)));
  }
  return out;
}

ChatRequest ReadChatFrame(std::string_view data, bool joined) {
  auto j = jsonutil::Parse(data);
  const std::string type = j ? jsonutil::String(*j, "type") : "";
  if (!joined) {
    std::string stream = j ? jsonutil::String(*j, "streamId") : "";
    // Text that does not parse leaves type empty and returns here, so j holds a value when the
    // username is read below.
    if (type != "join" || !util::ValidStreamID(stream)) return {.kind = ChatRequest::kBadJoin};
    return {.kind = ChatRequest::kJoin,
            .stream = std::move(stream),
            .username = termstyle::CutBytes(jsonutil::String(*j, "username"), kMaxUsernameBytes)};
  }
  // After joining, just chat lines count; a second join does not change the room.
  if (type != "chat") return {};
  return {.kind = ChatRequest::kLine, .text = jsonutil::String(*j, "text")};
}

errors::Status App::ChatLine(const std::string& stream, std::string_view username, std::string_view text) {
  if (text.empty()) return errors::Fail("empty chat line", errors::Kind::kInvalid);
  // An overlong line is refused, while an overlong username is cut.
  if (text.size() > kMaxChatTextBytes)
    return errors::Fail("chat line longer than " + std::to_string(kMaxChatTextBytes) + " bytes",
                        errors::Kind::kInvalid);
  // Cut on a character boundary: a split one would reach the room as U+FFFD.
  ChatRow row{.username = termstyle::CutBytes(username, kMaxUsernameBytes),
              .text = std::string(text),
              .timestamp = NowMillis()};
  // Tested after the cut, so a row is not stored without a name.
  if (row.username.empty()) row.username = "viewer";
  auto& history = chat_[stream];
  // Memory keeps the last kChatHistory lines of the room for ChatWelcome; the store gets the same
  // row, so both carry one timestamp.
  history.push_back(row);
  while (history.size() > kChatHistory) history.pop_front();
  if (store_) store_->AddChat(stream, row);
  Message m = TextMessage(jsonutil::Compact(json{{"type", "chat"},
                                                 {"username", row.username},
                                                 {"text", row.text},
                                                 {"streamId", stream},
                                                 {"timestamp", row.timestamp}}));
  hub_.Publish(ChatTopic(stream), m);
  // The default room receives a copy of the other rooms' lines; its own went out just above.
  if (stream != kDefaultRoom) hub_.Publish(ChatTopic(kDefaultRoom), m);
  return {};
}

}  // namespace orvane::serve
