// Waiting on an event loop, for the code that need not carry
// Asio's headers (they cost every file that includes them seconds to
// compile): a one-shot Timer, whose After runs a function once the time is
// up unless Cancel or the Timer's end came first, and Soon.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace boost::asio {
class io_context;
}

namespace orvane::loop {

class Timer {
 public:
  explicit Timer(boost::asio::io_context& ioc);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Replaces any wait under way.
  void After(std::chrono::steady_clock::duration delay, std::function<void()> fn);
  // The same, to a point in time.
  void At(std::chrono::steady_clock::time_point when, std::function<void()> fn);
  void Cancel();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Runs fn on the loop after the handler that calls this has returned.
void Soon(boost::asio::io_context& ioc, std::function<void()> fn);

}  // namespace orvane::loop
