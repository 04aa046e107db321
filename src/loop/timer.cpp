#include "loop/timer.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace orvane::loop {

struct Timer::Impl {
  explicit Impl(boost::asio::io_context& ioc) : timer(ioc) {}
  boost::asio::steady_timer timer;
  // A handler already due when the wait was replaced, cancelled or the
  // Timer ended must not run: each wait has a generation of its own.
  std::shared_ptr<uint64_t> generation = std::make_shared<uint64_t>(0);
};

Timer::Timer(boost::asio::io_context& ioc) : impl_(std::make_unique<Impl>(ioc)) {}

Timer::~Timer() {
  if (impl_) ++*impl_->generation;
}

void Timer::After(std::chrono::steady_clock::duration delay, std::function<void()> fn) {
  At(std::chrono::steady_clock::now() + delay, std::move(fn));
}

void Timer::At(std::chrono::steady_clock::time_point when, std::function<void()> fn) {
  const uint64_t mine = ++*impl_->generation;
  impl_->timer.expires_at(when);
  impl_->timer.async_wait([gen = std::weak_ptr<uint64_t>(impl_->generation), mine, fn = std::move(fn)](
                              boost::system::error_code ec) {
    auto g = gen.lock();
    if (ec || !g || *g != mine) return;
    fn();
  });
}

void Timer::Cancel() {
  ++*impl_->generation;
  impl_->timer.cancel();
}

void Soon(boost::asio::io_context& ioc, std::function<void()> fn) { boost::asio::post(ioc, std::move(fn)); }

}  // namespace orvane::loop
