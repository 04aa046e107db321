// Accepting connections: the Listener accepts on the event loop and hands
// each socket, with its slot in Connections, to the HTTP session.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>

#include "errors/errors.h"
#include "internal/serve/connections.h"

namespace orvane::serve {

namespace net = boost::asio;
using tcp = net::ip::tcp;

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
