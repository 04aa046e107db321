/*
 * Runs commands on threads of their own and tells them when the program ends. Stop wakes sleepers
 * through the condition variable and pollers through a pipe that Fd makes on demand. Finish joins
 * whatever Reap has not, so Stop must come first or a sleeping command holds it up.
 */
#include "termui/workers.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <system_error>

namespace orvane::termui::detail {

StopSignal::~StopSignal() {
  for (int fd : pipe_)
    if (fd >= 0) close(fd);
}

void StopSignal::Stop() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!stopped_ && pipe_[1] >= 0) {
      const char c = 1;
      (void)!write(pipe_[1], &c, 1);
    }
    stopped_ = true;
  }
  cv_.notify_all();
}

int StopSignal::Fd() const {
  std::lock_guard<std::mutex> lk(mu_);
  if (pipe_[0] < 0) {
    if (pipe(pipe_) != 0) return pipe_[0] = pipe_[1] = -1;
    for (int fd : pipe_) fcntl(fd, F_SETFD, FD_CLOEXEC);
    // Stop had no pipe to write to if it ran before the first Fd call, so a late poller gets its
    // byte here.
    if (stopped_) {
      const char c = 1;
      (void)!write(pipe_[1], &c, 1);
    }
  }
  return pipe_[0];
}

bool StopSignal::Stopped() const {
  std::lock_guard<std::mutex> lk(mu_);
  return stopped_;
}

bool StopSignal::SleepFor(std::chrono::nanoseconds d) const {
  std::unique_lock<std::mutex> lk(mu_);
  return !cv_.wait_for(lk, d, [&] { return stopped_; });
}

Workers::Workers() : state_(std::make_shared<State>()) {}

Workers::~Workers() { Finish(); }

void Workers::Spawn(std::function<void()> fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  {
    // Counted before the thread starts, so the decrement in body cannot take running below zero.
    std::lock_guard<std::mutex> lk(state_->mu);
    ++state_->running;
  }
  auto body = [state = state_, done, fn = std::move(fn)] {
    fn();
    done->store(true);
    {
      std::lock_guard<std::mutex> lk(state->mu);
      --state->running;
    }
    state->cv.notify_all();
  };
  try {
    workers_.push_back({std::thread(body), done});
  } catch (const std::system_error&) {
    // No thread to be had: run it here rather than lose its message.
    body();
  }
}

void Workers::Reap() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    // Set once fn has returned, so the join waits only for body's last steps.
    if (it->done->load()) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void Workers::Finish() {
  for (auto& w : workers_) w.thread.join();
  // Makes a second call, such as the destructor's, do nothing.
  workers_.clear();
}

size_t Workers::Running() const {
  std::lock_guard<std::mutex> lk(state_->mu);
  return state_->running;
}

}  // namespace orvane::termui::detail
