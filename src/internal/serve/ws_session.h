// One WebSocket connection, whatever it carries: it reads whole messages and
// hands them on, and it queues outgoing messages and writes them one at a
// time. What a connection means (a relay publishing a pane, a viewer, a chat
// member) lives in the code that gives it its handlers, never here.
//
// Messages share their buffers with every other receiver; a run of output
// messages waiting at the front of the queue goes out as one frame, gathered
// by one system call. The queue is bounded by its owner: Queue refuses what
// would pass the limit, and the owner decides (drop, resynchronise, close).
//
// Beast stays behind this header (ws_session.cpp and the HTTP session that
// makes the upgrade see it): the roles that include it compile without it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/serve/connections.h"
#include "internal/serve/hub.h"

namespace orvane::serve {

struct WsUpgrade;  // the socket and the request that asked for the upgrade (ws_upgrade.h)

enum class CloseCode : uint16_t {
  kGoingAway = 1001,
  kPolicy = 1008,  // the peer broke a rule (too many wrong codes, a flood)
};

class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  struct Options {
    size_t max_frame = 0;
    // A peer silent this long is pinged, and closed when it stays silent
    // as long again; zero never closes an idle peer.
    std::chrono::milliseconds idle_timeout{0};
    int send_buffer = 0;  // the socket's send buffer, 0 for the system's
  };
  struct Handlers {
    std::function<void()> opened;  // after the handshake
    std::function<void(std::string data, bool text)> message;
    std::function<void()> closed;  // once, after opened, when the connection ends
  };

  WsSession(std::unique_ptr<WsUpgrade> upgrade, Slot slot, Options options);
  ~WsSession();
  WsSession(const WsSession&) = delete;
  WsSession& operator=(const WsSession&) = delete;

  // Answers the upgrade and starts reading.
  void Accept(Handlers handlers);

  // Queues m unless that would pass limit bytes waiting; false then, and
  // nothing is queued. Writing starts with Flush.
  bool Queue(const Message& m, size_t limit);
  // Starts writing what waits, unless a write is under way (its end writes
  // the rest).
  void Flush();
  // Queue and Flush.
  bool Send(const Message& m, size_t limit) {
    if (!Queue(m, limit)) return false;
    Flush();
    return true;
  }
  // Drops the output messages that wait unsent (what is being written stays).
  void DropUnsentOutput();
  // Drops every message that waits unsent.
  void DropUnsent();
  size_t QueuedBytes() const { return queued_bytes_; }
  // How long the write under way has taken, zero when none is.
  std::chrono::steady_clock::duration WriteAge() const;
  bool Closed() const { return closed_; }
  // Whether more of the peer's data waits to be read.
  bool MoreToRead();
  const Slot& Peer() const { return slot_; }

  // A close frame with the code and reason after what waits to be sent,
  // then the end.
  void Close(CloseCode code, std::string reason);
  // Ends the connection at once.
  void Abort();

 private:
  struct Impl;  // the WebSocket stream and its buffers

  void read();
  void write();
  void sendClose();
  void onWrite(bool failed);
  void end();

  std::unique_ptr<Impl> impl_;
  Slot slot_;
  Options options_;
  Handlers handlers_;
  std::deque<Message> out_;      // waiting
  std::vector<Message> flight_;  // being written while writing_
  size_t queued_bytes_ = 0;      // out_ and flight_
  bool writing_ = false;
  bool opened_ = false;
  bool closed_ = false;
  std::optional<std::pair<CloseCode, std::string>> closing_;  // to send once the queue is empty
  std::chrono::steady_clock::time_point write_started_;
};

}  // namespace orvane::serve
