/*
 * Binds a TCP acceptor and then accepts in a chain: each completed accept deals with its socket
 * and asks for the next one, so a single Start keeps at most one accept pending. Listen has to
 * succeed before Start. When the system is short of descriptors or memory, a timer takes the place
 * of the next accept and restarts the chain later. Close ends the chain in either state, by
 * closing the acceptor and cancelling the timer.
 */
#include "internal/serve/listener.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>
#include <vector>

#include "internal/serve/serve.h"

namespace orvane::serve {
namespace {

constexpr auto kFirstAcceptPause = std::chrono::milliseconds(50);
constexpr auto kLongestAcceptPause = std::chrono::milliseconds(1000);

bool outOfDescriptors(const boost::system::error_code& ec) {
  return ec == boost::system::errc::too_many_files_open || ec == boost::system::errc::too_many_files_open_in_system ||
         ec == boost::system::errc::no_buffer_space || ec == boost::system::errc::not_enough_memory;
}

}  // namespace

errors::Result<tcp::endpoint> Listener::Listen(const tcp::endpoint& endpoint) {
  boost::system::error_code ec;
  acceptor_.open(endpoint.protocol(), ec);
  // Each step runs only while ec is clear, so the first failure is the one reported.
  if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return errors::Fail(ec.message());
  // Asking the socket gives the real port when the endpoint asked for port 0.
  auto bound = acceptor_.local_endpoint(ec);
  if (ec) return errors::Fail(ec.message());
  return bound;
}

void Listener::Start() { accept(); }

void Listener::Close() {
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  pause_.cancel();
}

void Listener::accept() {
  acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
    // Closing completes the pending accept with operation_aborted; the is_open check also stops a
    // completion that was already queued when Close ran.
    if (ec == net::error::operation_aborted || !acceptor_.is_open()) return;
    if (outOfDescriptors(ec)) {
      // The connection waits in the backlog; asking again at once would only
      // fail again. Some descriptor is freed when a connection closes.
      backoff_ = std::clamp(backoff_ * 2, kFirstAcceptPause, kLongestAcceptPause);
      // Over successive failures the pause runs 50, 100, 200, 400, 800, 1000 ms: the clamp lifts
      // the first 0 to 50 and cuts 1600 to 1000.
      std::fprintf(stderr, "[serve] accept: %s; pausing %lld ms\n", ec.message().c_str(),
                   static_cast<long long>(backoff_.count()));
      pause_.expires_after(backoff_);
      pause_.async_wait([this](boost::system::error_code e) {
        if (!e) accept();
      });
      return;
    }
    backoff_ = std::chrono::milliseconds(0);
    if (!ec) {
      boost::system::error_code peer_ec;
      const auto peer = socket.remote_endpoint(peer_ec);
      const std::string address = peer_ec ? std::string() : peer.address().to_string(peer_ec);
      // Over a cap the connection is closed at once: the peer learns now
      // rather than after a time-out.
      if (auto slot = connections_.Admit(address, IsLoopbackPeer(address))) {
        boost::system::error_code ignored;
        socket.set_option(net::socket_base::keep_alive(true), ignored);
        socket.set_option(tcp::no_delay(true), ignored);
        on_accept_(std::move(socket), std::move(*slot));
      }
    }
    accept();
  });
}

}  // namespace orvane::serve
