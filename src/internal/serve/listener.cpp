#include "internal/serve/listener.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>
#include <vector>

#include "internal/serve/joincode.h"
#include "internal/serve/serve.h"

namespace orvane::serve {
namespace {

// Descriptors kept for the store, the signal pipe, the web files being read
// and the loader: never given to connections.
constexpr size_t kReservedDescriptors = 64;
// Of the rest, this many are held back from peers other than loopback, so
// the relays and the owner's own calls get in when viewers fill the cap.
constexpr size_t kLoopbackReserve = 64;
constexpr auto kFirstAcceptPause = std::chrono::milliseconds(50);
constexpr auto kLongestAcceptPause = std::chrono::milliseconds(1000);

bool outOfDescriptors(const boost::system::error_code& ec) {
  return ec == boost::system::errc::too_many_files_open || ec == boost::system::errc::too_many_files_open_in_system ||
         ec == boost::system::errc::no_buffer_space || ec == boost::system::errc::not_enough_memory;
}

}  // namespace

Slot::~Slot() {
  if (owner_ && owner_alive_.lock()) owner_->release(id_, address_, loopback_);
}

Slot::Slot(Slot&& other) noexcept { *this = std::move(other); }

Slot& Slot::operator=(Slot&& other) noexcept {
  if (this == &other) return *this;
  if (owner_ && owner_alive_.lock()) owner_->release(id_, address_, loopback_);
  owner_ = std::exchange(other.owner_, nullptr);
  owner_alive_ = std::move(other.owner_alive_);
  id_ = other.id_;
  address_ = std::move(other.address_);
  loopback_ = other.loopback_;
  return *this;
}

bool Slot::Stopping() const { return !owner_ || !owner_alive_.lock() || owner_->Stopping(); }

void Slot::OnShutdown(std::function<void()> shutdown, std::function<void()> abort) {
  if (!owner_ || !owner_alive_.lock()) return;
  if (auto it = owner_->open_.find(id_); it != owner_->open_.end()) it->second = {std::move(shutdown), std::move(abort)};
}

std::optional<Slot> Connections::Admit(const std::string& address, bool loopback) {
  if (stopping_ || open_.size() >= caps_.loopback) return std::nullopt;
  if (!loopback) {
    if (remote_ >= caps_.total) return std::nullopt;
    // One host commonly holds a whole IPv6 /64: it counts as one address.
    const std::string key = AddressKey(address);
    if (caps_.per_address && per_address_[key] >= caps_.per_address) return std::nullopt;
    ++per_address_[key];
    ++remote_;
  }
  Slot slot;
  slot.owner_ = this;
  slot.owner_alive_ = alive_;
  slot.id_ = ++next_;
  slot.address_ = address;
  slot.loopback_ = loopback;
  open_.emplace(slot.id_, Ends{});
  return slot;
}

void Connections::release(uint64_t id, const std::string& address, bool loopback) {
  if (open_.erase(id) == 0) return;
  if (!loopback) {
    --remote_;
    if (auto it = per_address_.find(AddressKey(address)); it != per_address_.end() && --it->second == 0)
      per_address_.erase(it);
  }
  if (stopping_ && open_.empty() && on_drained_) on_drained_();
}

void Connections::ShutdownAll() {
  stopping_ = true;
  std::vector<std::function<void()>> all;
  for (auto& [id, ends] : open_)
    if (ends.shutdown) all.push_back(ends.shutdown);
  for (auto& fn : all) fn();
  if (open_.empty() && on_drained_) on_drained_();
}

// A connection's owner and its handlers may hold each other until it ends:
// ending every one leaves nothing alive when the loop goes.
void Connections::AbortAll() {
  stopping_ = true;
  std::vector<std::function<void()>> all;
  for (auto& [id, ends] : open_)
    if (ends.abort) all.push_back(ends.abort);
  for (auto& fn : all) fn();
}

ConnectionCaps CapsForDescriptorLimit(size_t max_connections, size_t per_address) {
  rlimit rl{};
  size_t limit = 1024;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    rlim_t want = rl.rlim_max;
#ifdef __APPLE__
    // macOS refuses a soft limit above OPEN_MAX whatever the hard one says.
    want = std::min<rlim_t>(want, OPEN_MAX);
#endif
    if (rl.rlim_cur < want) {
      rlimit raised = rl;
      raised.rlim_cur = want;
      if (setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
    }
    if (rl.rlim_cur != RLIM_INFINITY) limit = static_cast<size_t>(rl.rlim_cur);
    else limit = max_connections + kReservedDescriptors + kLoopbackReserve;
  }
  ConnectionCaps caps;
  caps.loopback = std::min(max_connections, limit > kReservedDescriptors ? limit - kReservedDescriptors : 0);
  caps.total = caps.loopback > kLoopbackReserve ? caps.loopback - kLoopbackReserve : caps.loopback / 2;
  caps.per_address = per_address;
  return caps;
}

errors::Result<tcp::endpoint> Listener::Listen(const tcp::endpoint& endpoint) {
  boost::system::error_code ec;
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return errors::Fail(ec.message());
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
    if (ec == net::error::operation_aborted || !acceptor_.is_open()) return;
    if (outOfDescriptors(ec)) {
      // The connection waits in the backlog; asking again at once would only
      // fail again. Some descriptor is freed when a connection closes.
      backoff_ = std::clamp(backoff_ * 2, kFirstAcceptPause, kLongestAcceptPause);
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
