// The count of open connections: every one holds a Slot in Connections, so a
// shutdown can close them all and the caps (in all, per address) are counted
// in one place. A connection keeps its slot when its HTTP session becomes a
// WebSocket session.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

namespace orvane::serve {

class Connections;

// One open connection's place in Connections; leaving it (by destruction)
// frees the place.
class Slot {
 public:
  Slot() = default;
  ~Slot();
  Slot(Slot&& other) noexcept;
  Slot& operator=(Slot&& other) noexcept;
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  // What a shutdown of the server does to this connection: shutdown asks
  // it to close (a close frame, say), abort ends it at once when the time
  // for that is up.
  void OnShutdown(std::function<void()> shutdown, std::function<void()> abort);
  uint64_t Id() const { return id_; }
  const std::string& Address() const { return address_; }
  bool Loopback() const { return loopback_; }
  // Whether the server is shutting down.
  bool Stopping() const;

 private:
  friend class Connections;
  Connections* owner_ = nullptr;
  // Connections may go before the last handler holding a slot does (the
  // loop's pending handlers are destroyed with the loop, after it).
  std::weak_ptr<bool> owner_alive_;
  uint64_t id_ = 0;
  std::string address_;
  bool loopback_ = false;
};

struct ConnectionCaps {
  size_t total = 0;        // connections from peers other than loopback
  size_t loopback = 0;     // every connection, loopback ones included
  size_t per_address = 0;  // from one address other than loopback
};

class Connections {
 public:
  Connections(ConnectionCaps caps, std::function<void()> on_drained) : caps_(caps), on_drained_(std::move(on_drained)) {}

  // A slot for a peer, or none when a cap refuses it. Loopback peers (the
  // owner's own machine: the relays, hooks and the owner's browser) are held
  // only to the larger cap, so they keep working when viewers fill the rest.
  std::optional<Slot> Admit(const std::string& address, bool loopback);
  // Asks every open connection to close; on_drained runs once none is left.
  void ShutdownAll();
  // Ends every connection still open at once.
  void AbortAll();
  bool Stopping() const { return stopping_; }
  size_t Size() const { return open_.size(); }
  const ConnectionCaps& Caps() const { return caps_; }

 private:
  friend class Slot;
  void release(uint64_t id, const std::string& address, bool loopback);

  ConnectionCaps caps_;
  std::function<void()> on_drained_;
  struct Ends {
    std::function<void()> shutdown, abort;
  };
  std::unordered_map<uint64_t, Ends> open_;
  std::unordered_map<std::string, size_t> per_address_;
  size_t remote_ = 0;
  uint64_t next_ = 0;
  bool stopping_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The caps that fit the process's descriptor limit, after raising its soft
// limit to the hard one: the store, the signal pipe and the rest keep a
// reserve, and loopback peers a reserve of their own above the viewers' cap.
ConnectionCaps CapsForDescriptorLimit(size_t max_connections, size_t per_address);

}  // namespace orvane::serve
