/*
 * Provides a waitable signal, a stop flag with an optional hook, and the relay object that runs
 * ConnectBroadcast on a thread of its own. Owner and thread share the stop flag through a
 * shared_ptr. Stopping sets the flag, runs the hook, wakes the waiters and then joins the thread.
 */
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "internal/broadcast/internal.h"

namespace orvane::broadcast {

void Done::Fire() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    fired_ = true;
  }
  cv_.notify_all();
}

bool Done::Fired() {
  std::lock_guard<std::mutex> lk(mu_);
  return fired_;
}

bool Done::WaitFor(std::chrono::steady_clock::duration d) {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, d, [&] { return fired_; });
}

void Done::Wait() {
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [&] { return fired_; });
}

void RelayStop::Stop() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stopped_ = true;
    // Run under the lock so ClearHook cannot return while it runs (the hook
    // refers to a session's stack); it only fires a signal.
    if (hook_) hook_();
  }
  cv_.notify_all();
}

bool RelayStop::Stopped() {
  std::lock_guard<std::mutex> lk(mu_);
  return stopped_;
}

bool RelayStop::WaitFor(std::chrono::steady_clock::duration d) {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, d, [&] { return stopped_; });
}

// Check and store share one lock, so no stop slips between them. If already stopped, onStop runs
// here and is not kept. It must not call back into this object, whose mutex is held.
bool RelayStop::SetHook(std::function<void()> onStop) {
  std::lock_guard<std::mutex> lk(mu_);
  if (stopped_) {
    onStop();
    return false;
  }
  hook_ = std::move(onStop);
  return true;
}

void RelayStop::ClearHook() {
  std::lock_guard<std::mutex> lk(mu_);
  hook_ = nullptr;
}

Relay::Relay(std::string streamID, RelayLink link, queue::QueuePtr<std::string> metaCh, int64_t ttydPort,
             std::string paneId, RelayOptions options)
    : stop_(std::make_shared<RelayStop>()) {
  thread_ = std::thread([streamID = std::move(streamID), link = std::move(link), metaCh = std::move(metaCh),
                         ttydPort, paneId = std::move(paneId), options, stop = stop_] {
    ConnectBroadcast(streamID, link, metaCh, ttydPort, paneId, stop, options);
  });
}

Relay::~Relay() { Stop(); }

// Must not run on the relay's own thread, which cannot join itself. A repeated call, such as the
// destructor's, skips the join.
void Relay::Stop() {
  stop_->Stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace orvane::broadcast
