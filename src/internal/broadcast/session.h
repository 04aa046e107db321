// One relay session: ttyd's WebSocket and the server's, and what runs
// between them while both are up. Package-private.
//
// Threads. All of it runs on the loop's thread; tmux calls and HTTP posts go
// to the loop's pool, and their results come back to the loop. Handlers hold
// the session by shared_ptr (timers by weak_ptr) and look at over_ first, so
// a session that ended does nothing more; its owner hears of the end once.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/broadcast/internal.h"
#include "internal/redact/redact.h"
#include "loop/timer.h"

namespace orvane::loop {
class Loop;
}

namespace orvane::broadcast {

class WsClient;

// What a relay's sessions share with it: its parameters and link (the pin
// hash changes under a live session) and the metadata waiting to be sent.
struct RelayShared {
  RelayParams params;
  RelayLink link;
  std::deque<std::string> meta;
  uint64_t metaDropped = 0;
  bool metaSending = false;  // the front record is being written
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  using Size = std::pair<int, int>;  // columns, rows
  // ended(connected) runs once, on the loop, when the session is over and
  // its last snapshot posted; connected when it got a server connection.
  Session(loop::Loop& loop, std::shared_ptr<RelayShared> shared, std::string serverHost,
          std::function<void(bool connected)> ended);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void Start();
  // Ends the session (both connections close). With lastSnapshot the screen
  // is posted once more when something was drawn since the last one.
  void End(bool lastSnapshot = true);
  // ended will not be called.
  void Forget() { ended_ = nullptr; }
  // A metadata record joined the relay's queue.
  void MetadataOffered() { sendMetadata(); }

 private:
  struct Prepared;
  struct Input {
    bool key = false;
    KeyCommand command;  // a key's
    std::string data;    // otherwise, for ttyd
    bool text = false;
  };

  void prepare();
  void sendInit(const Prepared& p);
  void dialServer(const std::string& accessToken);
  void live();
  void onOutput(std::string data, bool text);
  void forward(std::string_view out);
  void onInput(std::string data, bool text);
  void pumpInput();
  void pollSize();
  void checkSize();
  void snapshotSoon();
  void snapshot();
  void lastSnapshot();
  void sendMetadata();
  void report();

  loop::Loop& loop_;
  std::shared_ptr<RelayShared> shared_;
  const std::string host_;
  const PaneRef pane_;
  std::function<void(bool)> ended_;
  std::shared_ptr<WsClient> ttyd_, server_;
  bool connected_ = false, over_ = false, reported_ = false;
  std::optional<Size> size_;    // the pane's at the start
  std::optional<Size> client_;  // what the terminal server's client was given last
  URLDetector detector_;
  redact::Stream redactor_;
  bool drawn_ = false;  // output went to the server since the last snapshot
  bool snapshotBusy_ = false, wantLast_ = false;
  std::deque<Input> inputs_;
  bool typing_ = false;
  loop::Timer holdTimer_, sizeTimer_, snapshotTimer_;
};

}  // namespace orvane::broadcast
