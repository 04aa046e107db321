// Accepting connections and keeping count of them. The Listener accepts on
// the event loop; every open connection holds a Slot in Connections, so a
// shutdown can close them all and the caps (in all, per address) are counted
// in one place. A connection keeps its slot when its HTTP session becomes a
// WebSocket session.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "errors/errors.h"

namespace orvane::serve {

namespace net = boost::asio;
using tcp = net::ip::tcp;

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

// Hands every accepted socket to on_accept with its slot. When the process
// runs out of descriptors it pauses accepting for a moment instead of asking
// again at once (which spins a core while the backlog waits).
class Listener {
 public:
  using Accepted = std::function<void(tcp::socket, Slot)>;
  Listener(net::io_context& ioc, Connections& connections, Accepted on_accept)
      : acceptor_(ioc), pause_(ioc), connections_(connections), on_accept_(std::move(on_accept)) {}

  // Binds and listens; the address bound.
  errors::Result<tcp::endpoint> Listen(const tcp::endpoint& endpoint);
  void Start();
  void Close();

 private:
  void accept();

  tcp::acceptor acceptor_;
  net::steady_timer pause_;
  Connections& connections_;
  Accepted on_accept_;
  std::chrono::milliseconds backoff_{0};
};

}  // namespace orvane::serve
