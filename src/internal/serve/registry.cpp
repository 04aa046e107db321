/*
 * Keeps the server's streams in memory: their rows, panes, recent records and what is derived from
 * them. A relay's output feeds the pane's terminal emulator and is then published on the pane's
 * topic, while changes to the stream go out as JSON on the stream's topic. A pane has either an
 * emulator or a frozen drawing: ending a stream freezes its panes and starting it again thaws
 * them. StartRow and EndRow only build a row; it takes effect when handed to Started or Ended. The
 * store is optional and receives rows, records and changed screens.
 */
#include "internal/serve/registry.h"

#include <algorithm>

#include "internal/serve/limits.h"
#include "internal/serve/serve.h"
#include "internal/util/util.h"
#include "jsonutil/jsonutil.h"
#include "termstyle/termstyle.h"

namespace orvane::serve {
namespace {

using jsonutil::json;

constexpr int kDefaultColumns = 80;
constexpr int kDefaultRows = 24;
// Viewer counts go out at most this often: each costs a message to every
// viewer of the stream, which a crowd joining must not pay per join.
constexpr auto kViewerCountEvery = std::chrono::seconds(1);

// The size goes first, so that a viewer has a grid of the right shape before the bytes that fill
// it.
std::vector<Message> drawn(int columns, int rows, std::string rendered) {
  return {TextMessage(jsonutil::Compact(json{{"type", "screen"}, {"columns", columns}, {"rows", rows}})),
          BinaryMessage(std::move(rendered))};
}

}  // namespace

std::string Pane::Rendered() const { return screen ? RenderGrid(screen->Snapshot()) : frozen.rendered; }

std::string Pane::Text() const { return screen ? GridText(screen->Snapshot()) : frozen.text; }

// Keeps everything later answers need, all from one snapshot, and drops the emulator. From here on
// screen is null, so code that feeds or resizes it must call Thaw first. Freezing twice is
// harmless: the second call returns before it would use the null screen.
void Pane::Freeze() {
  if (!screen) return;
  const Grid g = screen->Snapshot();
  frozen = {.columns = g.columns,
            .rows = g.rows,
            .rendered = RenderGrid(g),
            .text = GridText(g),
            .preview = PanePreview(g)};
  screen.reset();
}

void Pane::Thaw() {
  if (screen) return;
  // The rendered bytes redraw the screen on a fresh terminal of its size.
  screen = std::make_unique<Screen>(frozen.columns, frozen.rows);
  screen->Feed(frozen.rendered);
  frozen = {};
  // Clearing frozen dropped its preview, so Preview has to make one from the emulator.
  preview_due = true;
}

std::string PanePreview(const Grid& grid) { return GridPreview(grid, kPreviewLines, kPreviewLineBytes); }

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The row decides first: an interrupted flag left set on an ended stream does not show.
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

// Rebuilds the streams from stored data, skipping streams and panes whose ids are not valid.
// Records are added directly instead of through AddRecord, so nothing is written back to the store
// or published.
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
      // What was just fed came from the store, so there is nothing to save yet.
      pane.dirty = false;
      if (!s.row.live) pane.Freeze();
    }
    // Records are taken in the order given, so the last stream_info among them sets the owner,
    // project and title.
    for (auto& r : ls.records) {
      noteAbout(s, r);
      s.record_bytes += r.size();
      s.records.push_back({++s.record_seq, std::move(r)});
    }
  }
  evictEnded();
}

// Drops ended streams, the earliest ended first, until kMaxStreamsKept remain. Live streams and
// those still being watched are not candidates, so the map can stay above the limit. A Stream
// pointer or reference to an evicted stream dangles afterwards.
void Registry::evictEnded() {
  if (streams_.size() <= kMaxStreamsKept) return;
  // Candidates are collected before anything is erased, because erasing inside the loop over
  // streams_ would invalidate its iterator. The pairs sort by end time, then by id.
  std::vector<std::pair<int64_t, std::string>> ended;
  for (const auto& [id, s] : streams_)
    if (!s.row.live && Viewers(id) == 0) ended.emplace_back(s.row.ended_at, id);
  std::sort(ended.begin(), ended.end());
  for (const auto& [at, id] : ended) {
    if (streams_.size() <= kMaxStreamsKept) break;
    streams_.erase(id);
    counts_last_.erase(id);
    if (evicted_) evicted_(id);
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

// live matters only for a stream made here. One that exists comes back unchanged, so a relay
// joining an ended stream does not make it live.
Stream& Registry::ensure(const std::string& id, bool live) {
  auto [it, fresh] = streams_.try_emplace(id);
  if (fresh) {
    it->second.row = {.id = id, .live = live, .started_at = NowMillis()};
    save(it->second);
  }
  return it->second;
}

// The main pane goes to the front and others to the back in order of arrival, which is the order
// PanesArray reports. A new pane is 80 by 24 until its relay sends a size.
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

// Tells viewers only of a real change, and only while the row is live; on an ended stream the flag
// changes silently.
void Registry::setInterrupted(Stream& s, bool interrupted) {
  if (s.interrupted == interrupted) return;
  s.interrupted = interrupted;
  if (s.row.live) publishStream(s.row.id, jsonutil::Compact(json{{"type", "state"}, {"state", s.State()}}));
}

// --- what the API changes ---

StreamRow Registry::StartRow(const std::string& id, std::string pin_hash, std::string join_key) const {
  // A restart begins from the existing row, so fields not reset below carry over from the earlier
  // run.
  StreamRow row;
  if (const Stream* s = Find(id)) row = s->row;
  row.id = id;
  row.live = true;
  row.started_at = NowMillis();
  row.ended_at = 0;
  row.message.clear();
  row.conclusion.clear();
  row.pin_hash = std::move(pin_hash);
  row.join_key = std::move(join_key);
  return row;
}

void Registry::Started(const StreamRow& row) {
  auto [it, fresh] = streams_.try_emplace(row.id);
  Stream& s = it->second;
  // The row has to be in place before setInterrupted, which reads row.live to decide whether
  // viewers are told.
  s.row = row;
  for (auto& p : s.panes) p.Thaw();
  setInterrupted(s, false);  // its relay is on its way
  // Only a new entry can push the map over its limit.
  if (fresh) evictEnded();
}

void Registry::Updated(const StreamRow& row) {
  if (Stream* s = Find(row.id)) {
    // The stream's own liveness is kept, so a row built before the stream ended cannot revive it.
    const bool live = s->row.live;
    s->row = row;
    s->row.live = live;
  }
}

StreamRow Registry::EndRow(const Stream& s, std::string message, std::string conclusion) const {
  StreamRow row = s.row;
  row.live = false;
  row.ended_at = NowMillis();
  row.message = std::move(message);
  row.conclusion = std::move(conclusion);
  return row;
}

void Registry::Ended(const StreamRow& row) {
  Stream* s = Find(row.id);
  if (!s) return;
  s->row = row;
  // This must come before the freeze: PersistScreens skips panes without an emulator, so a last
  // change not yet saved would never reach the store.
  PersistScreens();
  // An ended stream keeps what its panes show, not an emulator for each.
  for (auto& p : s->panes) p.Freeze();
  publishStream(s->row.id, jsonutil::Compact(json{
                               {"type", "end"}, {"message", s->row.message}, {"conclusion", s->row.conclusion}}));
}

// record_json must be a complete JSON value, since it is spliced into the published message as it
// stands. Sequence numbers keep counting up when old records are dropped, so none is used twice.
void Registry::AddRecord(Stream& s, std::string record_json, bool store_it) {
  noteAbout(s, record_json);
  s.record_bytes += record_json.size();
  s.records.push_back({++s.record_seq, record_json});
  // The limit on the number of records is strict, but the one on bytes spares the newest record
  // even when it alone is larger.
  while (s.records.size() > kMaxRecordsKept || (s.record_bytes > kMaxRecordsBytesKept && s.records.size() > 1)) {
    s.record_bytes -= s.records.front().json.size();
    s.records.pop_front();
  }
  if (store_it && store_) store_->AddRecord(s.row.id, record_json);
  publishStream(s.row.id, "{\"record\":" + record_json + ",\"type\":\"metadata\"}");
}

size_t Registry::LiveStreams() const {
  size_t n = 0;
  for (const auto& [id, s] : streams_) n += s.row.live;
  return n;
}

bool Registry::Publishing(const Stream& s) {
  return std::any_of(s.panes.begin(), s.panes.end(), [](const Pane& p) { return p.publishers > 0; });
}

void Registry::JoinCodeAlert(const std::string& stream, uint64_t wrong_codes) {
  Stream* s = Find(stream);
  if (!s) return;
  AddRecord(*s,
            jsonutil::Compact(json{{"receivedAt", NowMillis()},
                                   {"streamId", stream},
                                   {"subtype", "join_code_guessing"},
                                   {"type", "metadata"},
                                   {"wrongCodes", wrong_codes}}),
            true);
  // The record above reaches the stream's viewers and the store; this message is for the default
  // chat room.
  Message alert = TextMessage(jsonutil::Compact(
      json{{"type", "join_code_alert"}, {"streamId", stream}, {"count", static_cast<int64_t>(wrong_codes)}}));
  hub_.Publish(ChatTopic(kDefaultRoom), alert);
}

// The broadcaster's stream_info record names the project (and may give a
// title); the newest one counts.
void Registry::noteAbout(Stream& s, std::string_view record_json) {
  // The text search spares most records a parse. The parse is still needed, because the same text
  // may be the value of another field.
  if (record_json.find("\"stream_info\"") == std::string_view::npos) return;
  auto j = jsonutil::Parse(record_json);
  if (!j || jsonutil::String(*j, "subtype") != "stream_info") return;
  s.owner = termstyle::CutBytes(jsonutil::String(*j, "owner"), kMaxAboutBytes);
  s.project = termstyle::CutBytes(jsonutil::String(*j, "project"), kMaxAboutBytes);
  s.title = termstyle::CutBytes(jsonutil::String(*j, "title"), kMaxAboutBytes);
}

// --- publishers ---

void Registry::PublisherJoined(const std::string& stream, const std::string& pane) {
  // A relay may come back to a server that lost its stream (another data
  // directory): it is live, since something publishes.
  Stream& s = ensure(stream, true);
  Pane& p = ensurePane(s, pane);
  // Several connections may publish the same pane. Only the step from 0 to 1 changes its live
  // flag, so only that sends the panes again.
  if (++p.publishers == 1) publishPanes(s);
  setInterrupted(s, false);
}

void Registry::PublisherLeft(const std::string& stream, const std::string& pane) {
  Stream* s = Find(stream);
  if (!s) return;
  Pane* p = s->FindPane(pane);
  // A leave without a matching join must not take the count below zero.
  if (!p || p->publishers == 0) return;
  if (--p->publishers == 0) publishPanes(*s);
  // The stream is interrupted only when its last publisher goes: with two panes publishing, losing
  // one leaves the state as it was.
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
  p.Thaw();
  std::string_view out = payload.substr(1);
  // The emulator is fed before the publish: a pacer that drops these bytes in a flood counts on
  // the next drawn screen containing them.
  p.screen->Feed(out);
  p.Changed();
  if (out.empty()) return;
  Message m = BinaryMessage(std::string(out));
  // The mark sends the message through the pacer's holding and flood handling; unmarked ones, such
  // as sizes, go straight to the viewers.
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
  // Exactly these two keys make a size message. With a third key, as in
  // {"columns":80,"rows":24,"x":1}, the object is kept as a record.
  if (j->size() == 2 && c != j->end() && r != j->end()) {
    if (!s->row.live || !c->is_number_integer() || !r->is_number_integer()) return;
    const int64_t columns = c->get<int64_t>(), rows = r->get<int64_t>();
    // The range is checked in 64 bits, before the casts to int: 4294967376 is refused here instead
    // of wrapping to 80.
    if (columns < 1 || rows < 1 || columns > Screen::kMaxSide || rows > Screen::kMaxSide) return;
    Pane& p = ensurePane(*s, pane);
    p.Thaw();
    p.screen->Resize(static_cast<int>(columns), static_cast<int>(rows));
    p.Changed();
    hub_.Publish(PaneTopic(stream, pane), TextMessage(jsonutil::Compact(json{
                                              {"type", "size"}, {"columns", columns}, {"rows", rows}})));
    return;
  }
  // The limit applies to the text as it came. The receivedAt set next replaces one the relay may
  // have sent.
  if (text.size() > kMaxRecordBytes) return;
  (*j)["receivedAt"] = NowMillis();
  AddRecord(*s, jsonutil::Compact(*j), true);
}

// --- viewers ---

std::vector<Message> Registry::DrawScreen(const std::string& stream, const std::string& pane) {
  if (Stream* s = Find(stream))
    if (Pane* p = s->FindPane(pane)) {
      // The drawing is made only when none is kept, so viewers asking for the same state share
      // one.
      if (p->drawn.empty()) p->drawn = drawn(p->Columns(), p->Rows(), p->Rendered());
      return p->drawn;
    }
  // An unknown stream or pane gets a blank screen of the default size, so the caller always has
  // both messages to send.
  return drawn(kDefaultColumns, kDefaultRows, RenderGrid(Screen(kDefaultColumns, kDefaultRows).Snapshot()));
}

std::string Registry::Hello(const std::string& stream, const std::string& pane, const std::string& nonce) const {
  const Stream* s = Find(stream);
  // Stream and pane ids are encoded as JSON, but nonce goes in as it is and must contain nothing
  // that needs escaping. Keyboard input is offered only for a live stream with a join key.
  return "{\"keyboard\":" + std::string(s && !s->row.join_key.empty() && s->row.live ? "true" : "false") +
         ",\"live\":" + std::string(s && s->Publishing() ? "true" : "false") + ",\"nonce\":\"" + nonce + "\"" +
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

// The first change after a quiet second is sent at once and later ones are gathered. With counts
// sent at 0 s, changes at 0.2 s and 0.6 s go out together at 1 s, while one at 3 s does not wait.
// The interval is shared by all streams, not kept for each.
void Registry::ViewersChanged(const std::string& stream) {
  counts_due_.insert(stream);
  if (counts_timer_set_) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - counts_sent_ >= kViewerCountEvery) return sendViewerCounts();
  counts_timer_set_ = true;
  counts_timer_.At(counts_sent_ + kViewerCountEvery, [this] {
    counts_timer_set_ = false;
    sendViewerCounts();
  });
}

void Registry::sendViewerCounts() {
  counts_sent_ = std::chrono::steady_clock::now();
  std::set<std::string> due;
  // Taking the set away first means that a change reported while publishing joins the next round
  // instead of altering the set being walked. counts_sent_ is already updated, so such a change
  // waits for the timer.
  due.swap(counts_due_);
  for (const auto& stream : due) {
    const int n = Viewers(stream);
    // A join and a leave within the interval change nothing to tell.
    auto [last, fresh] = counts_last_.try_emplace(stream, n);
    if (!fresh && last->second == n) continue;
    last->second = n;
    // A zero is sent and then forgotten, which keeps unwatched streams out of the map; last is not
    // valid after this.
    if (n == 0) counts_last_.erase(last);
    publishStream(stream, ViewersText(n, nullptr));
    Message chat = TextMessage(ViewersText(n, &stream));
    hub_.Publish(ChatTopic(stream), chat);
    // Without the check, viewers of the default room would get its own count twice.
    if (stream != kDefaultRoom) hub_.Publish(ChatTopic(kDefaultRoom), chat);
  }
}

// --- JSON views ---

nlohmann::json Registry::PanesArray(const Stream& s) const {
  json arr = json::array();
  for (const auto& p : s.panes)
    arr.push_back({{"paneId", p.id},
                   {"columns", p.Columns()},
                   {"rows", p.Rows()},
                   {"live", p.publishers > 0}});
  return arr;
}

std::string Registry::StreamJSON(const Stream& s, bool detail, const std::string* preview) const {
  json j = {{"streamId", s.row.id},
            {"live", s.Publishing()},
            {"state", s.State()},
            {"startedAt", s.row.started_at},
            {"endedAt", s.row.ended_at},
            {"viewers", Viewers(s.row.id)},
            {"owner", s.owner},
            {"project", s.project},
            {"title", s.title}};
  if (preview) j["preview"] = *preview;
  if (detail) {
    j["message"] = s.row.message;
    j["conclusion"] = s.row.conclusion;
    j["panes"] = PanesArray(s);
  }
  return jsonutil::Compact(j);
}

// Shows the main pane, or the first one if there is no main pane. The result refers to text kept
// in the pane, or to a static empty string, so it should be used or copied before the pane
// changes.
const std::string& Registry::Preview(Stream& s) {
  static const std::string none;
  if (s.panes.empty()) return none;
  Pane* p = s.FindPane(std::string(kMainPane));
  if (!p) p = &s.panes.front();
  if (!p->screen) return p->frozen.preview;
  // A busy pane changes all the time: its glance is made again only so often.
  const auto now = std::chrono::steady_clock::now();
  // Within the interval the old preview is returned and preview_due stays set, so a call after the
  // interval picks up the change.
  if (p->preview_due && now - p->previewed >= kPreviewEvery) {
    p->preview = PanePreview(p->screen->Snapshot());
    p->preview_due = false;
    p->previewed = now;
  }
  return p->preview;
}

void Registry::PersistScreens() {
  for (auto& [id, s] : streams_)
    for (auto& p : s.panes) {
      // A frozen pane has no emulator to save from; Ended calls this before it freezes, while the
      // last screen can still be written.
      if (!p.dirty || !p.screen) continue;
      p.dirty = false;
      if (store_)
        store_->SavePane(id, {.pane_id = p.id,
                              .columns = p.screen->Columns(),
                              .rows = p.screen->Rows(),
                              .screen = RenderGrid(p.screen->Snapshot())});
    }
}

}  // namespace orvane::serve
