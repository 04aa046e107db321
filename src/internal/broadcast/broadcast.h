// The relay between a pane's local terminal server (ttyd) and the broadcast
// server, the detector of web addresses in the relayed output, and the chat
// connection that feeds the viewer count. Both run on an event loop
// (src/loop) and start no thread: their blocking work (tmux, HTTP posts)
// runs on the loop's pool. Asio stays out of this header.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>

#include "internal/types/messages.h"

namespace orvane::loop {
class Loop;
}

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
  // Each connection's opening (lookup, TCP, TLS, upgrade): a ttyd or server
  // that accepts and never answers ends the session after this.
  std::chrono::milliseconds connectTimeout{10000};
};

// What a relay forwards.
struct RelayParams {
  std::string streamID, paneId;
  int64_t ttydPort = 0;
  // The lowercase hex SHA-256 of the join code in force; "" refuses typing.
  std::string pinHash;
  RelayOptions options;
};

// Where a relay connects and whom it tells. Every function is called on the
// loop's thread and may be empty except serverHost.
struct RelayLink {
  // Asked at each session's start, so a server change takes effect with
  // the next session (Relay::Reconnect ends the live one).
  std::function<std::string()> serverHost;
  // A server connection is up.
  std::function<void(const std::string& host)> connected;
  // Told once when the relay has lost its server connection, or failed to
  // get one, and goes on trying; again only after a connection came up.
  std::function<void()> disconnected;
  // The agent pane's size (columns, rows) as known without blocking;
  // nullopt when not known: the relay then asks tmux on the loop's pool.
  std::function<std::optional<std::pair<int, int>>()> paneSize;
};

// The relay of one pane on an event loop: one session after another, paced
// by a Backoff, each against the server host the link names at its start.
// Constructed, used and destroyed on the loop's thread; it starts at once.
class Relay {
 public:
  Relay(loop::Loop& loop, RelayParams params, RelayLink link);
  // Cancels everything, at any point; Stop's done then never runs.
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Keys are checked against this hash from now on, in the live session too.
  void SetPinHash(std::string hash);
  // Ends the live server session (a server change); the next one, after the
  // usual pause, dials serverHost() again.
  void Reconnect();
  // Queues a metadata record (JSON) for the server: sent in order, redacted,
  // kept across sessions until sent. Full, the oldest waiting one goes.
  void OfferMetadata(std::string json);
  uint64_t MetadataDropped() const;
  static constexpr size_t kMetadataCapacity = 16;
  // Ends the relay: the live session ends and its last snapshot is posted
  // (bounded in time), then done (may be empty) runs on the loop.
  void Stop(std::function<void()> done);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The chat connection that brings the viewer count and the join-code
// alerts: after a first pause of options.reconnectDelay, one connection
// after another to the host serverHost names at each start, paced like the
// relay. Each connection is reported with a ChatConnectedMsg and every chat
// message it reads with a ChatMsgReceived, both through report on the loop's
// thread. Constructed,
// used and destroyed on the loop's thread.
class Chat {
 public:
  Chat(loop::Loop& loop, std::function<std::string()> serverHost, std::string streamID, types::ReportFunc report,
       RelayOptions options = {});
  ~Chat();
  Chat(const Chat&) = delete;
  Chat& operator=(const Chat&) = delete;
  // Ends the live connection; the next one follows after the usual pause.
  void Reconnect();
  // Ends the chat for good.
  void Stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace orvane::broadcast
