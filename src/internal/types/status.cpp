/*
 * Renders the status as JSON and hands event lines to subscriber queues. A published view is first
 * stored for Snapshot; if some subscriber wants status lines it is then rendered, compared with
 * the last one sent and passed to broadcast, which also carries the other event lines. The locks
 * are taken one after the other in short scopes, and wake callbacks run after release.
 */
#include "internal/types/status.h"

#include <algorithm>

namespace orvane::types {

ordered_json StatusJSON(const StatusView& v, std::string_view type) {
  const bool event = !type.empty();
  ordered_json j;
  // Keys in ascending order.
  j["failed"] = v.Failed;
  j["metadataDropped"] = v.MetadataDropped;
  if (!v.NewPinError.empty()) j["newPinError"] = v.NewPinError;
  if (v.NewPinPending) j["newPinPending"] = true;
  if (event) j["panes"] = ToJson(v.Panes);
  j["pendingImages"] = v.PendingImages;
  j["phase"] = PhaseText(v.Phase);
  j["pinCode"] = v.PinCode;
  j["reconnecting"] = v.Reconnecting;
  j["redact"] = v.Redact;
  j["redactions"] = v.Redactions;
  if (!v.StartError.empty()) j["startError"] = v.StartError;
  j["streamId"] = v.StreamID;
  if (event) j["type"] = std::string(type);
  j["uptime"] = v.Uptime;
  if (event && v.LiveSince) {
    auto d = std::chrono::steady_clock::now() - *v.LiveSince;
    // Rounds down to whole seconds, so 2.9 s gives 2, and a LiveSince later than now gives 0.
    j["uptimeSeconds"] = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(d).count());
  }
  j["url"] = v.URL;
  j["viewers"] = v.Viewers;
  if (v.WrongJoinCodes > 0) j["wrongJoinCodes"] = v.WrongJoinCodes;
  return j;
}

StatusView SharedStatus::Snapshot() const {
  std::lock_guard<std::mutex> lk(mu_);
  return view_;
}

void SharedStatus::Publish(StatusView v) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Copied rather than moved, since v is rendered below without the lock.
    view_ = v;
  }
  // Checked after the view is in place: a reader that subscribes later gets
  // this copy in its own snapshot, one that subscribed before gets the line.
  {
    std::lock_guard<std::mutex> lk(EventSubMu);
    if (std::none_of(EventSubscribers.begin(), EventSubscribers.end(),
                     [](const Subscriber& s) { return s.opts.status; })) {
      // Nobody saw this copy: whoever comes next gets the next one.
      lastStatus_.clear();
      return;
    }
  }
  ordered_json j = StatusJSON(v, "status");
  const std::string line = jsonutil::Compact(j);
  // The key leaves out what changes with time alone: going from uptimeSeconds 4 to 5 gives the
  // same key and sends nothing, while the line itself keeps both fields.
  j.erase("uptime");
  j.erase("uptimeSeconds");
  std::string key = jsonutil::Compact(j);
  {
    std::lock_guard<std::mutex> lk(EventSubMu);
    if (key == lastStatus_) return;
    lastStatus_ = std::move(key);
  }
  broadcast(line, true);
}

// Nothing is replayed into the new queue, so a reader should take its Snapshot after subscribing;
// a view published between the two would otherwise be missed.
queue::QueuePtr<std::string> SharedStatus::Subscribe(Subscription opts) {
  auto q = queue::Make<std::string>(kEventQueueCapacity);
  std::lock_guard<std::mutex> lk(EventSubMu);
  EventSubscribers.push_back({q, std::move(opts)});
  return q;
}

void SharedStatus::Unsubscribe(const queue::QueuePtr<std::string>& q) {
  std::function<void()> wake;
  {
    std::lock_guard<std::mutex> lk(EventSubMu);
    auto it = std::find_if(EventSubscribers.begin(), EventSubscribers.end(),
                           [&](const Subscriber& s) { return s.lines == q; });
    if (it != EventSubscribers.end()) {
      wake = std::move(it->opts.wake);
      EventSubscribers.erase(it);
    }
  }
  if (q) q->Close();
  // The reader learns of the end as of a line.
  if (wake) wake();
}

void SharedStatus::BroadcastEvent(const std::string& line) { broadcast(line, false); }

void SharedStatus::broadcast(const std::string& line, bool statusLine) {
  std::vector<std::function<void()>> wakes;
  {
    std::lock_guard<std::mutex> lk(EventSubMu);
    for (const auto& s : EventSubscribers) {
      if (statusLine && !s.opts.status) continue;
      if (s.lines->TryPush(line) && s.opts.wake) wakes.push_back(s.opts.wake);
    }
  }
  // Run on copies after the lock is released, because a callback that subscribes or unsubscribes
  // would deadlock on EventSubMu. A copy may still run after its queue was unsubscribed, so what
  // it captures must stay valid.
  for (const auto& w : wakes) w();
}

}  // namespace orvane::types
