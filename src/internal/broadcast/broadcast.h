// The relay between a pane's local terminal server (ttyd) and the broadcast
// server, the detector of web addresses in the relayed output, and the chat
// connection that feeds the viewer count.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "internal/types/messages.h"
#include "internal/types/status.h"
#include "queue/queue.h"

namespace orvane::broadcast {

// The relay's pacing. Production uses the defaults; tests shorten the slow
// ones so they need not wait for a snapshot round.
struct RelayOptions {
  int sessions = 120;
  std::chrono::milliseconds reconnectDelay{2000};
  std::chrono::milliseconds sizePollInterval{500};
  std::chrono::milliseconds snapshotInterval{15000};
};

// Ends a relay on purpose: wakes the wait between sessions and ends the live
// session (whose teardown then runs as after any disconnection). Stop may be
// called from any thread, any number of times.
class RelayStop {
 public:
  void Stop();
  bool Stopped();
  // Waits up to d; true when stopped (at once or meanwhile).
  bool WaitFor(std::chrono::steady_clock::duration d);
  // For the live session: run onStop now if already stopped, else at Stop.
  // Returns false when already stopped. ClearHook removes it again.
  bool SetHook(std::function<void()> onStop);
  void ClearHook();

 private:
  std::mutex mu_;  // guards the two fields below
  bool stopped_ = false;
  std::function<void()> hook_;
  std::condition_variable cv_;
};
using RelayStopPtr = std::shared_ptr<RelayStop>;

// Where a relay connects and whom it tells. serverHost is asked at each
// session's start, so a server change takes effect with the next session;
// connected (may be empty) gets every new server connection, whose Close
// ends that session.
struct RelayLink {
  std::function<std::string()> serverHost;
  std::function<void(types::ConnHandlePtr, const std::string& host)> connected;
};

// The relay of one pane: up to options.sessions sessions, 2 s apart, each
// against the server host the link names at its start. Blocks until the
// sessions are used up or stop fires (stop may be null: runs to the end).
void ConnectBroadcast(const std::string& streamID, const RelayLink& link,
                      queue::QueuePtr<std::string> metaCh, int64_t ttydPort, const std::string& paneId,
                      RelayStopPtr stop = nullptr, RelayOptions options = {});

// A relay on a thread of its own, owned by this object: Stop ends it and joins
// the thread; the destructor does the same.
class Relay {
 public:
  Relay(std::string streamID, RelayLink link, queue::QueuePtr<std::string> metaCh,
        int64_t ttydPort, std::string paneId, RelayOptions options = {});
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;
  void Stop();

 private:
  RelayStopPtr stop_;
  std::thread thread_;
};

// One chat connection to host: reports it with a ChatConnectedMsg, sends the
// join message for streamID, then hands every chat message it reads to send
// as a ChatMsgReceived. Returns when it cannot connect or the connection ends
// (or is closed through its handle).
using SendFunc = types::ReportFunc;
void ConnectChat(const std::string& host, const std::string& streamID, const SendFunc& send);

}  // namespace orvane::broadcast
