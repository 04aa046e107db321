// The threads that run a program's commands.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace orvane::termui::detail {

// Tells commands that their program has ended, and lets them sleep until then.
class StopSignal {
 public:
  StopSignal() = default;
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;
  ~StopSignal();
  void Stop();
  bool Stopped() const;
  // Sleeps for d or until Stop; true when the whole time passed.
  bool SleepFor(std::chrono::nanoseconds d) const;
  // A descriptor that becomes readable at Stop, for commands that wait in
  // poll(2) on descriptors of their own; made on the first call, -1 when no
  // pipe could be had.
  int Fd() const;

 private:
  mutable std::mutex mu_;  // guards stopped_ and pipe_
  mutable std::condition_variable cv_;
  bool stopped_ = false;
  mutable int pipe_[2] = {-1, -1};
};

// One thread per command. Owned by the program's loop thread, which is the
// only caller. Finished threads are joined as the loop goes, and the rest at
// the end, which waits for them: every command is bounded in time by its own
// limits (a timer sleeps on the StopSignal, which the end rings; a process or
// a request has its time limit), and the message of one that ends after the
// program is dropped.
class Workers {
 public:
  Workers();
  ~Workers();
  void Spawn(std::function<void()> fn);
  // Joins the threads that have finished.
  void Reap();
  // Joins every thread, waiting for those still running.
  void Finish();
  size_t Running() const;

 private:
  struct State {
    mutable std::mutex mu;  // guards running
    std::condition_variable cv;
    size_t running = 0;
  };
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::shared_ptr<State> state_;
  std::vector<Worker> workers_;
};

}  // namespace orvane::termui::detail
