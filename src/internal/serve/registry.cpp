#include "internal/serve/registry.h"

#include <algorithm>

#include "internal/serve/limits.h"
#include "internal/serve/serve.h"
#include "internal/util/util.h"
#include "jsonutil/jsonutil.h"

namespace orvane::serve {
namespace {

using jsonutil::json;

constexpr int kDefaultColumns = 80;
constexpr int kDefaultRows = 24;
// Viewer counts go out at most this often: each costs a message to every
// viewer of the stream, which a crowd joining must not pay per join.
constexpr auto kViewerCountEvery = std::chrono::seconds(1);

std::vector<Message> drawn(const Screen& screen) {
  return {TextMessage(jsonutil::Compact(json{{"type", "screen"}, {"columns", screen.Columns()}, {"rows", screen.Rows()}})),
          BinaryMessage(RenderGrid(screen.Snapshot()))};
}

}  // namespace

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

const char* Stream::State() const {
  if (!row.live) return "ended";
  return interrupted ? "interrupted" : "live";
}

Pane* Stream::FindPane(const std::string& pane) {
  for (auto& p : panes)
    if (p.id == pane) return &p;
  return nullptr;
}

const Pane* Stream::FindPane(const std::string& pane) const {
  for (const auto& p : panes)
    if (p.id == pane) return &p;
  return nullptr;
}

Registry::Registry(boost::asio::io_context& ioc, Hub& hub, Store* store)
    : hub_(hub), store_(store), counts_timer_(ioc) {}

void Registry::Load(std::vector<LoadedStream>& loaded) {
  for (auto& ls : loaded) {
    if (!util::ValidStreamID(ls.row.id)) continue;
    Stream& s = streams_[ls.row.id];
    s.row = ls.row;
    // Whether its relay comes back is not known yet: not live until it does.
    s.interrupted = s.row.live;
    for (auto& p : ls.panes) {
      if (!util::ValidStreamID(p.pane_id)) continue;
      Pane& pane = ensurePane(s, p.pane_id);
      // The stored bytes redraw the screen on a fresh terminal of its size.
      pane.screen->Resize(p.columns, p.rows);
      pane.screen->Feed(p.screen);
      pane.dirty = false;
    }
    for (auto& r : ls.records) {
      s.record_bytes += r.size();
      s.records.push_back(std::move(r));
    }
  }
}

Stream* Registry::Find(const std::string& id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : &it->second;
}

const Stream* Registry::Find(const std::string& id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : &it->second;
}

Stream& Registry::ensure(const std::string& id, bool live) {
  auto [it, fresh] = streams_.try_emplace(id);
  if (fresh) {
    it->second.row = {.id = id, .live = live, .started_at = NowMillis()};
    save(it->second);
  }
  return it->second;
}

Pane& Registry::ensurePane(Stream& s, const std::string& pane) {
  if (Pane* p = s.FindPane(pane)) return *p;
  Pane p{.id = pane, .screen = std::make_unique<Screen>(kDefaultColumns, kDefaultRows)};
  auto pos = pane == kMainPane ? s.panes.begin() : s.panes.end();
  return *s.panes.insert(pos, std::move(p));
}

void Registry::save(const Stream& s) {
  if (store_) store_->SaveStream(s.row);
}

void Registry::publishStream(const std::string& stream, std::string text) {
  hub_.Publish(StreamTopic(stream), TextMessage(std::move(text)));
}

void Registry::publishPanes(const Stream& s) {
  publishStream(s.row.id, "{\"panes\":" + jsonutil::Compact(PanesArray(s)) + ",\"type\":\"panes\"}");
}

void Registry::setInterrupted(Stream& s, bool interrupted) {
  if (s.interrupted == interrupted) return;
  s.interrupted = interrupted;
  if (s.row.live) publishStream(s.row.id, jsonutil::Compact(json{{"type", "state"}, {"state", s.State()}}));
}

// --- what the API changes ---

Stream& Registry::Start(const std::string& id, const std::string& pin_hash) {
  Stream& s = ensure(id, true);
  s.row.live = true;
  s.row.started_at = NowMillis();
  s.row.ended_at = 0;
  s.row.message.clear();
  s.row.conclusion.clear();
  s.row.pin_hash = pin_hash;
  s.interrupted = false;  // its relay is on its way
  save(s);
  return s;
}

void Registry::End(Stream& s, std::string message, std::string conclusion) {
  s.row.live = false;
  s.row.ended_at = NowMillis();
  s.row.message = std::move(message);
  s.row.conclusion = std::move(conclusion);
  save(s);
  PersistScreens();
  publishStream(s.row.id, jsonutil::Compact(json{
                              {"type", "end"}, {"message", s.row.message}, {"conclusion", s.row.conclusion}}));
}

void Registry::AddRecord(Stream& s, std::string record_json) {
  s.record_bytes += record_json.size();
  s.records.push_back(record_json);
  while (s.records.size() > kMaxRecordsKept || (s.record_bytes > kMaxRecordsBytesKept && s.records.size() > 1)) {
    s.record_bytes -= s.records.front().size();
    s.records.pop_front();
  }
  if (store_) store_->AddRecord(s.row.id, record_json);
  publishStream(s.row.id, "{\"record\":" + record_json + ",\"type\":\"metadata\"}");
}

void Registry::SetSnapshot(Stream& s, std::string snapshot) {
  s.row.snapshot = std::move(snapshot);
  save(s);
}

// --- publishers ---

void Registry::PublisherJoined(const std::string& stream, const std::string& pane) {
  // A relay may come back to a server that lost its stream (another data
  // directory): it is live, since something publishes.
  Stream& s = ensure(stream, true);
  Pane& p = ensurePane(s, pane);
  if (++p.publishers == 1) publishPanes(s);
  setInterrupted(s, false);
}

void Registry::PublisherLeft(const std::string& stream, const std::string& pane) {
  Stream* s = Find(stream);
  if (!s) return;
  Pane* p = s->FindPane(pane);
  if (!p || p->publishers == 0) return;
  if (--p->publishers == 0) publishPanes(*s);
  const bool any = std::any_of(s->panes.begin(), s->panes.end(), [](const Pane& q) { return q.publishers > 0; });
  if (!any) setInterrupted(*s, true);
}

void Registry::PublisherOutput(const std::string& stream, const std::string& pane, std::string_view payload) {
  // ttyd's output messages carry the type byte "0"; other types are not output.
  if (payload.empty() || payload[0] != '0') return;
  Stream* s = Find(stream);
  // An ended stream's last screen is the one it ended with: what a terminal
  // server still sends while it goes (a tmux client clearing its terminal
  // as it detaches) is not part of the broadcast.
  if (!s || !s->row.live) return;
  Pane& p = ensurePane(*s, pane);
  std::string_view out = payload.substr(1);
  p.screen->Feed(out);
  p.dirty = true;
  p.drawn.clear();
  if (out.empty()) return;
  Message m = BinaryMessage(std::string(out));
  m.output = true;
  hub_.Publish(PaneTopic(stream, pane), m);
}

void Registry::PublisherText(const std::string& stream, const std::string& pane, std::string_view text) {
  Stream* s = Find(stream);
  if (!s) return;
  auto j = jsonutil::Parse(text);
  if (!j || !j->is_object()) return;
  auto c = j->find("columns");
  auto r = j->find("rows");
  if (j->size() == 2 && c != j->end() && r != j->end()) {
    if (!s->row.live || !c->is_number_integer() || !r->is_number_integer()) return;
    const int64_t columns = c->get<int64_t>(), rows = r->get<int64_t>();
    if (columns < 1 || rows < 1 || columns > Screen::kMaxSide || rows > Screen::kMaxSide) return;
    Pane& p = ensurePane(*s, pane);
    p.screen->Resize(static_cast<int>(columns), static_cast<int>(rows));
    p.dirty = true;
    p.drawn.clear();
    hub_.Publish(PaneTopic(stream, pane), TextMessage(jsonutil::Compact(json{
                                              {"type", "size"}, {"columns", columns}, {"rows", rows}})));
    return;
  }
  if (text.size() > kMaxRecordBytes) return;
  (*j)["receivedAt"] = NowMillis();
  AddRecord(*s, jsonutil::Compact(*j));
}

// --- viewers ---

std::vector<Message> Registry::DrawScreen(const std::string& stream, const std::string& pane) {
  if (Stream* s = Find(stream))
    if (Pane* p = s->FindPane(pane)) {
      if (p->drawn.empty()) p->drawn = drawn(*p->screen);
      return p->drawn;
    }
  return drawn(Screen(kDefaultColumns, kDefaultRows));
}

std::string Registry::Hello(const std::string& stream, const std::string& pane) const {
  const Stream* s = Find(stream);
  return "{\"live\":" + std::string(s && s->Publishing() ? "true" : "false") +
         ",\"paneId\":" + jsonutil::Compact(json(pane)) +
         ",\"panes\":" + (s ? jsonutil::Compact(PanesArray(*s)) : std::string("[]")) + ",\"state\":\"" +
         (s ? s->State() : "ended") + "\",\"streamId\":" + jsonutil::Compact(json(stream)) +
         ",\"type\":\"hello\",\"viewers\":" + std::to_string(Viewers(stream)) + "}";
}

int Registry::Viewers(const std::string& stream) const { return hub_.Count(StreamTopic(stream)); }

std::string Registry::ViewersText(int n, const std::string* stream) {
  json j = {{"type", "viewers"}, {"count", n}};
  if (stream) j["streamId"] = *stream;
  return jsonutil::Compact(j);
}

void Registry::ViewersChanged(const std::string& stream) {
  counts_due_.insert(stream);
  if (counts_timer_set_) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - counts_sent_ >= kViewerCountEvery) return sendViewerCounts();
  counts_timer_set_ = true;
  counts_timer_.expires_at(counts_sent_ + kViewerCountEvery);
  counts_timer_.async_wait([this](boost::system::error_code ec) {
    if (ec) return;
    counts_timer_set_ = false;
    sendViewerCounts();
  });
}

void Registry::sendViewerCounts() {
  counts_sent_ = std::chrono::steady_clock::now();
  std::set<std::string> due;
  due.swap(counts_due_);
  for (const auto& stream : due) {
    const int n = Viewers(stream);
    // A join and a leave within the interval change nothing to tell.
    auto [last, fresh] = counts_last_.try_emplace(stream, n);
    if (!fresh && last->second == n) continue;
    last->second = n;
    if (n == 0) counts_last_.erase(last);
    publishStream(stream, ViewersText(n, nullptr));
    Message chat = TextMessage(ViewersText(n, &stream));
    hub_.Publish(ChatTopic(stream), chat);
    if (stream != kDefaultRoom) hub_.Publish(ChatTopic(kDefaultRoom), chat);
  }
}

// --- JSON views ---

nlohmann::json Registry::PanesArray(const Stream& s) const {
  json arr = json::array();
  for (const auto& p : s.panes)
    arr.push_back({{"paneId", p.id},
                   {"columns", p.screen->Columns()},
                   {"rows", p.screen->Rows()},
                   {"live", p.publishers > 0}});
  return arr;
}

std::string Registry::StreamJSON(const Stream& s, bool detail) const {
  json j = {{"streamId", s.row.id},
            {"live", s.Publishing()},
            {"state", s.State()},
            {"startedAt", s.row.started_at},
            {"endedAt", s.row.ended_at},
            {"viewers", Viewers(s.row.id)}};
  if (detail) {
    j["message"] = s.row.message;
    j["conclusion"] = s.row.conclusion;
    j["panes"] = PanesArray(s);
  }
  return jsonutil::Compact(j);
}

void Registry::PersistScreens() {
  for (auto& [id, s] : streams_)
    for (auto& p : s.panes) {
      if (!p.dirty) continue;
      p.dirty = false;
      if (store_)
        store_->SavePane(id, {.pane_id = p.id,
                              .columns = p.screen->Columns(),
                              .rows = p.screen->Rows(),
                              .screen = RenderGrid(p.screen->Snapshot())});
    }
}

}  // namespace orvane::serve
