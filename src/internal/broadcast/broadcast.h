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
#include <random>
#include <string>
#include <thread>

#include "internal/tmux/watch.h"
#include "internal/types/messages.h"
#include "internal/types/status.h"
#include "queue/queue.h"

namespace orvane::broadcast {

// The pause before each reconnection of the relay and the chat: it starts
// short so a blip costs little, doubles while the server stays away so an
// outage of minutes costs neither side much, and never gives up. Each pause
// is lengthened by a random part of up to a fifth, so the panes and the
// orchestrators that lost the same server do not all come back in the same
// instant. A connection that held longer than stableAfter was a working
// one: the next pause starts short again.
class Backoff {
 public:
  static constexpr int kJitterDivisor = 5;
  Backoff(std::chrono::milliseconds first, std::chrono::milliseconds max,
          std::chrono::milliseconds stableAfter);
  // The pause after an attempt that lasted this long.
  std::chrono::milliseconds After(std::chrono::steady_clock::duration lasted);

 private:
  std::chrono::milliseconds first_, max_, stableAfter_, next_;
  std::mt19937_64 rng_;
};

inline constexpr std::chrono::milliseconds kReconnectDelay{2000};
inline constexpr std::chrono::milliseconds kReconnectMaxDelay{30000};
inline constexpr std::chrono::milliseconds kStableConnection{60000};

// The relay's pacing. Production uses the defaults; tests shorten the slow
// ones so they need not wait for a snapshot round or a long outage.
struct RelayOptions {
  std::chrono::milliseconds reconnectDelay = kReconnectDelay;
  std::chrono::milliseconds maxReconnectDelay = kReconnectMaxDelay;
  std::chrono::milliseconds stableConnection = kStableConnection;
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
// ends that session; disconnected (may be empty) is told once when the relay
// has lost its server connection, or failed to get one, and goes on trying.
// terminalEnded (may be empty) is not the relay's: whoever runs the pane's
// terminal server tells it when that server exited while its relay ran, and
// the relay has been ended for it. watch (may be empty) is the watch on the
// stream's tmux session: the relay reads its pane's size from it; without one
// (or once it has ended) each size question starts a tmux process.
// currentWindow (may be empty) is not the relay's either: whoever makes the
// session's watch for the relay has it told the session's current window.
struct RelayLink {
  std::function<std::string()> serverHost;
  std::function<void(types::ConnHandlePtr, const std::string& host)> connected;
  std::function<void()> disconnected;
  std::function<void()> terminalEnded;
  std::shared_ptr<tmux::SessionWatch> watch;
  std::function<void(const std::string& window)> currentWindow;
};

// The relay of one pane: one session after another, paced by a Backoff,
// each against the server host the link names at its start. Blocks until
// stop fires; the wait between sessions ends at once then.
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

// The chat for as long as stop has not fired: a first pause of
// options.reconnectDelay, then one ConnectChat after another against the
// host serverHost names at each start, paced like the relay. Stop ends the
// pause at once; a connection in progress ends when its handle is closed.
void RunChat(const std::function<std::string()>& serverHost, const std::string& streamID, const SendFunc& send,
             RelayStop& stop, const RelayOptions& options = {});

}  // namespace orvane::broadcast
