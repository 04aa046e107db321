#include "internal/types/status.h"

#include <algorithm>

namespace orvane::types {

StatusView SharedStatus::Snapshot() const {
  std::lock_guard<std::mutex> lk(mu_);
  return view_;
}

void SharedStatus::Publish(StatusView v) {
  std::lock_guard<std::mutex> lk(mu_);
  view_ = std::move(v);
}

queue::QueuePtr<std::string> SharedStatus::Subscribe() {
  auto q = queue::Make<std::string>(kEventQueueCapacity);
  std::lock_guard<std::mutex> lk(EventSubMu);
  EventSubscribers.push_back(q);
  return q;
}

void SharedStatus::Unsubscribe(const queue::QueuePtr<std::string>& q) {
  {
    std::lock_guard<std::mutex> lk(EventSubMu);
    auto it = std::find(EventSubscribers.begin(), EventSubscribers.end(), q);
    if (it != EventSubscribers.end()) EventSubscribers.erase(it);
  }
  if (q) q->Close();
}

void SharedStatus::BroadcastEvent(const std::string& line) {
  std::lock_guard<std::mutex> lk(EventSubMu);
  for (const auto& q : EventSubscribers) q->TryPush(line);
}

}  // namespace orvane::types
