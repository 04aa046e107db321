// The event loop of a long-running process and the small pool of threads
// for the blocking work beside it (tmux calls, process runs, file writes,
// HTTP posts through libcurl).
//
// Threads. A Loop owns exactly 1 + poolThreads threads: the loop's own, which
// runs every handler (and therefore owns whatever the handlers touch without
// a lock), and the pool's. Stop joins them all; nothing is ever detached.
// Work handed to the pool must be bounded in time (each call has its own
// limit), since Stop waits for it.
//
// Child processes. WatchExit tells the loop when a child has exited without
// reaping it: its pid stays valid for whoever kills and reaps it later, so a
// kill by that pid can never reach some other process that was given the
// number meanwhile. The loop learns of exits from SIGCHLD (restart flag, so
// no blocking call elsewhere sees EINTR) and looks at the watched pids only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace boost::asio {
class io_context;
}

namespace orvane::loop {

inline constexpr size_t kPoolThreads = 2;

class Loop {
 public:
  explicit Loop(size_t poolThreads = kPoolThreads);
  // Stop, when not done.
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  boost::asio::io_context& Io();

  // Runs the loop on a thread of its own until Stop.
  void Start();
  // Lets the handlers still queued run, then ends the loop (even with
  // operations still waiting: their owners must have cancelled them) and
  // joins the loop's thread and the pool's. Work already on the pool
  // finishes first; its done handler is dropped. Not from the loop's thread.
  void Stop();
  // True on the loop's own thread.
  bool OnLoop() const;

  // Runs fn on the loop. Any thread.
  void Post(std::function<void()> fn);
  // Runs work on the pool, then done (may be empty) on the loop. Any thread.
  void Blocking(std::function<void()> work, std::function<void()> done = {});
  // The same, one at a time in the order given: work whose order matters
  // (commands to one tmux session, rewrites of one file) goes here.
  void InOrder(std::function<void()> work, std::function<void()> done = {});
  // The same with a result: work's value is handed from the pool to done on
  // the loop.
  template <class F, class D>
  void Compute(F work, D done) {
    using R = std::invoke_result_t<F&>;
    auto result = std::make_shared<std::optional<R>>();
    Blocking([work = std::move(work), result]() mutable { result->emplace(work()); },
             [done = std::move(done), result]() mutable { done(std::move(**result)); });
  }

  // Calls onExit on the loop once the child pid has exited (or, for a pid
  // that is not our child, no longer exists), leaving it unreaped. The
  // returned function forgets the watch (on the loop; onExit is then never
  // called). The loop's thread only.
  std::function<void()> WatchExit(pid_t pid, std::function<void()> onExit);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::loop
