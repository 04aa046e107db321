// The streams this server knows: each one's row, its panes with their
// screens, its timeline, and whether a relay publishes it. The registry is
// the one owner of that state; the API, the publishers' and viewers'
// connections and the chat change it only through these calls. It runs on
// the event loop's thread only, so it has no lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "errors/errors.h"
#include "internal/serve/hub.h"
#include "internal/serve/screen.h"
#include "internal/serve/store.h"
#include "loop/timer.h"

namespace orvane::serve {

inline constexpr std::string_view kMainPane = "main";

int64_t NowMillis();  // since the epoch
// The orchestrator's chat joins this room and follows every live stream.
inline constexpr std::string_view kDefaultRoom = "default";

struct Pane {
  std::string id;
  int publishers = 0;
  bool dirty = false;  // changed since it was last stored
  // The messages that draw the screen as it is, shared by the viewers that
  // join or fall behind before it changes again; empty when it changed.
  std::vector<Message> drawn;
  // The list's glance at the screen (see Registry::Preview): made again at
  // most every kPreviewEvery while the screen changes.
  std::string preview;
  bool preview_due = true;
  std::chrono::steady_clock::time_point previewed;

  // A live stream's pane keeps its screen in an emulator; an ended one's
  // keeps only what it showed last (a few kilobytes instead of an emulator's
  // hundreds), brought back to an emulator if the stream starts again.
  std::unique_ptr<Screen> screen;  // null when frozen
  struct Frozen {
    int columns = 0, rows = 0;
    std::string rendered;  // RenderGrid of the screen
    std::string text;      // GridText of it
    std::string preview;   // PanePreview of it
  } frozen;

  int Columns() const { return screen ? screen->Columns() : frozen.columns; }
  int Rows() const { return screen ? screen->Rows() : frozen.rows; }
  std::string Rendered() const;
  std::string Text() const;
  void Freeze();
  void Thaw();
  // Its output or size changed.
  void Changed() {
    dirty = true;
    drawn.clear();
    preview_due = true;
  }
};

// The few lines of a pane's screen the list of streams shows.
std::string PanePreview(const Grid& grid);

struct Record {
  uint64_t seq = 0;  // the stream's count of records, this one's place in it
  std::string json;
};

struct Stream {
  StreamRow row;
  // What the broadcaster tells of it (its stream_info record): the
  // project's owner and name, and a title when it gives one.
  std::string owner, project, title;
  // Not ended, yet no relay publishes: the server restarted, or every relay
  // left. Cleared when a relay (re)connects.
  bool interrupted = false;
  std::vector<Pane> panes;  // "main" first, then in order of arrival
  std::deque<Record> records;  // the newest, within kMaxRecordsKept and kMaxRecordsBytesKept
  size_t record_bytes = 0;
  uint64_t record_seq = 0;

  const char* State() const;  // "live", "interrupted" or "ended"
  bool Publishing() const { return row.live && !interrupted; }
  Pane* FindPane(const std::string& pane);
  const Pane* FindPane(const std::string& pane) const;
};

class Registry {
 public:
  Registry(boost::asio::io_context& ioc, Hub& hub, Store* store);

  // Brings back what the store held (before serving).
  void Load(std::vector<LoadedStream>& loaded);

  Stream* Find(const std::string& id);
  const Stream* Find(const std::string& id) const;
  const std::map<std::string, Stream>& All() const { return streams_; }

  // --- what the API changes, once the store has it ---
  // The row a fresh start of the stream stores: live, its new join code's
  // hash and key.
  StreamRow StartRow(const std::string& id, std::string pin_hash, std::string join_key) const;
  // A stored start: its relay is on its way.
  void Started(const StreamRow& row);
  // A row of the stream, stored, that changes neither whether it is live
  // nor its panes (a new join code, a snapshot).
  void Updated(const StreamRow& row);
  StreamRow EndRow(const Stream& s, std::string message, std::string conclusion) const;
  void Ended(const StreamRow& row);
  // A record for the timeline; stored already unless store_it.
  void AddRecord(Stream& s, std::string record_json, bool store_it);
  // Streams not ended.
  size_t LiveStreams() const;
  // Whether a relay of the stream is connected.
  static bool Publishing(const Stream& s);
  // The stream's viewers typed more wrong join codes than the owner should
  // let pass unnoticed: the timeline and the owner's chat hear of it.
  void JoinCodeAlert(const std::string& stream, uint64_t wrong_codes);

  // --- the relay's broadcast connection of one pane ---
  void PublisherJoined(const std::string& stream, const std::string& pane);
  void PublisherLeft(const std::string& stream, const std::string& pane);
  void PublisherOutput(const std::string& stream, const std::string& pane, std::string_view payload);
  void PublisherText(const std::string& stream, const std::string& pane, std::string_view text);

  // --- viewers ---
  // "screen" and the bytes that draw the pane's current screen.
  std::vector<Message> DrawScreen(const std::string& stream, const std::string& pane);
  // The hello a viewer of the pane gets first, with its connection's nonce
  // for the join code's proof.
  std::string Hello(const std::string& stream, const std::string& pane, const std::string& nonce) const;
  // The stream's viewer count changed: its viewers and chat rooms hear the
  // new count soon (at most once per kViewerCountEvery, so a crowd joining
  // costs each join the same however many watch).
  void ViewersChanged(const std::string& stream);
  int Viewers(const std::string& stream) const;

  // --- JSON views ---
  // preview: the glance at its screen the list shows, when given.
  std::string StreamJSON(const Stream& s, bool detail, const std::string* preview = nullptr) const;
  // The glance at the stream's main pane (or its first), plain text of a few
  // short lines; "" without a pane.
  const std::string& Preview(Stream& s);
  nlohmann::json PanesArray(const Stream& s) const;
  static std::string ViewersText(int n, const std::string* stream);

  // Writes the screens that changed since the last call to the store.
  void PersistScreens();
  // Told the id of each stream that leaves memory (its chat room goes too).
  void OnEvicted(std::function<void(const std::string&)> evicted) { evicted_ = std::move(evicted); }

 private:
  Stream& ensure(const std::string& id, bool live);
  Pane& ensurePane(Stream& s, const std::string& pane);
  void publishStream(const std::string& stream, std::string text);
  void publishPanes(const Stream& s);
  void setInterrupted(Stream& s, bool interrupted);
  static void noteAbout(Stream& s, std::string_view record_json);
  void save(const Stream& s);
  void sendViewerCounts();
  // Past kMaxStreamsKept, the streams that ended longest ago leave memory
  // (they stay in the store).
  void evictEnded();

  Hub& hub_;
  Store* store_;  // may be null (nothing kept)
  std::map<std::string, Stream> streams_;
  // Streams whose viewer count changed since it was last sent.
  std::set<std::string> counts_due_;
  std::map<std::string, int> counts_last_;  // the last count sent, for streams watched
  std::chrono::steady_clock::time_point counts_sent_;
  loop::Timer counts_timer_;
  std::function<void(const std::string&)> evicted_;
  bool counts_timer_set_ = false;
};

}  // namespace orvane::serve
