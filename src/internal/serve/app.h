// The server's state and every answer it gives, apart from the network: the
// streams with their panes' screens, timelines and chat rooms, the HTTP API and
// what the WebSocket sessions hand over. It runs on the event loop's thread
// only, so it has no lock; the network code in server.cpp calls into it.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/util/util.h"

#include "errors/errors.h"
#include "internal/serve/hub.h"
#include "internal/serve/screen.h"
#include "internal/serve/store.h"

namespace orvane::serve {

// Limits of what a peer may send (the network code enforces the frame and
// body sizes; the rest is checked here).
inline constexpr size_t kMaxRecordBytes = 1 << 20;        // one metadata record
inline constexpr size_t kMaxKeyboardBytes = 8 << 10;      // one viewer frame
inline constexpr size_t kMaxChatTextBytes = 2000;         // one chat line
inline constexpr size_t kMaxUsernameBytes = 64;
inline constexpr size_t kMaxRecordsKept = 5000;           // timeline in memory, per stream
inline constexpr size_t kChatHistory = 100;               // chat lines a joiner gets

struct HttpRequest {
  std::string method;
  std::string path;  // without the query
  std::map<std::string, std::string> query;
  std::string body;
  bool loopback = false;  // the peer's address is a loopback address
};

struct HttpResponse {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
};

HttpResponse JsonError(int status, std::string_view message);

// A fresh random 6-digit PIN from the system's cryptographic source.
std::string NewPIN();
using util::SHA256Hex;
int64_t NowMillis();

// What a chat member's frame asks for. Before it joined, only a join with a
// valid stream id is taken (a bad one earns an error message, not the door);
// after, only "chat" lines.
struct ChatRequest {
  enum Kind { kNone, kBadJoin, kJoin, kLine } kind = kNone;
  std::string stream;    // kJoin
  std::string username;  // kJoin: at most kMaxUsernameBytes
  std::string text;      // kLine
};
ChatRequest ReadChatFrame(std::string_view data, bool joined);

class App {
 public:
  App(Hub& hub, Store* store, std::string web_dir);
  ~App();

  // Brings back what the store holds (before serving).
  errors::Status Load();

  HttpResponse Handle(const HttpRequest& req);
  bool StreamKnown(const std::string& stream) const;

  // --- the relay's broadcast connection of one pane ---
  void PublisherJoined(const std::string& stream, const std::string& pane);
  void PublisherLeft(const std::string& stream, const std::string& pane);
  void PublisherBinary(const std::string& stream, const std::string& pane, std::string_view payload);
  void PublisherText(const std::string& stream, const std::string& pane, std::string_view text);

  // --- a viewer's connection ---
  // hello, then the screen; the viewer is already subscribed.
  std::vector<Message> ViewerWelcome(const std::string& stream, const std::string& pane);
  // "screen" and the bytes that draw the pane's current screen.
  std::vector<Message> ViewerScreen(const std::string& stream, const std::string& pane);
  void ViewerText(const std::string& stream, const std::string& pane, std::string_view text);
  // Tells the stream's viewers and chat rooms the new count.
  void ViewersChanged(const std::string& stream);

  // --- the chat ---
  std::vector<Message> ChatWelcome(const std::string& stream);
  errors::Status ChatLine(const std::string& stream, std::string_view username, std::string_view text);

  // Writes the screens that changed since the last call to the store.
  void PersistScreens();

 private:
  struct Pane {
    std::string id;
    std::unique_ptr<Screen> screen;
    int publishers = 0;
    bool dirty = false;
    // The messages that draw the screen as it is, shared by the viewers that
    // join or fall behind before it changes again; empty when it changed.
    std::vector<Message> drawn;
  };
  struct Stream {
    StreamRow row;
    // Not ended, yet no relay publishes: the server restarted, or every
    // relay left. Cleared when a relay (re)connects.
    bool interrupted = false;
    std::vector<Pane> panes;  // "main" first, then in order of arrival
    std::deque<std::string> records;
  };

  Stream& ensureStream(const std::string& id, bool live);
  Stream* findStream(const std::string& id);
  const Stream* findStream(const std::string& id) const;
  Pane& ensurePane(Stream& s, const std::string& pane);
  Pane* findPane(Stream& s, const std::string& pane);
  std::string panesJSON(const Stream& s) const;  // JSON array text
  nlohmann::json panesArray(const Stream& s) const;
  std::string streamJSON(const Stream& s, bool detail) const;
  void addRecord(Stream& s, std::string_view stream_id, std::string record_json);
  void publishStream(const std::string& stream, std::string text);
  void publishPanes(const Stream& s);
  void setInterrupted(Stream& s, bool interrupted);
  static const char* stateOf(const Stream& s);
  void saveStream(const Stream& s);
  int viewers(const std::string& stream) const;

  HttpResponse sessionEvent(const HttpRequest& req);
  HttpResponse metadata(const HttpRequest& req);
  HttpResponse sync(const HttpRequest& req);
  HttpResponse snapshot(const HttpRequest& req);
  HttpResponse lives(const HttpRequest& req);
  HttpResponse page(const HttpRequest& req);

  Hub& hub_;
  Store* store_;  // may be null (nothing kept)
  std::string web_dir_;
  std::map<std::string, Stream> streams_;
  std::map<std::string, std::deque<ChatRow>> chat_;
};

}  // namespace orvane::serve
