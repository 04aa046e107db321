#include "internal/serve/connections.h"

#include <sys/resource.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "internal/serve/joincode.h"

namespace orvane::serve {
namespace {

// Descriptors kept for the store, the signal pipe, the web files being read
// and the loader: never given to connections.
constexpr size_t kReservedDescriptors = 64;
// Of the rest, this many are held back from peers other than loopback, so
// the relays and the owner's own calls get in when viewers fill the cap.
constexpr size_t kLoopbackReserve = 64;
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

}  // namespace orvane::serve
