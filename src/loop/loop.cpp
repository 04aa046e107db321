#include "loop/loop.h"

#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

namespace orvane::loop {
namespace asio = boost::asio;

namespace {

// True once pid has exited (left unreaped) or, for a process that is not our
// child (reaped by someone else already), no longer exists.
bool exited(pid_t pid) {
  for (;;) {
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) return info.si_pid == pid;
    if (errno == EINTR) continue;
    if (errno == ECHILD) return kill(pid, 0) != 0 && errno == ESRCH;
    return true;
  }
}

}  // namespace

struct Loop::Impl {
  explicit Impl(size_t poolThreads) : pool(poolThreads), lane(asio::make_strand(pool.get_executor())) {}

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  asio::thread_pool pool;
  asio::strand<asio::thread_pool::executor_type> lane;
  std::thread thread;
  std::atomic<std::thread::id> loopId{};
  bool stopped = false;

  // The loop's thread only.
  std::optional<asio::signal_set> childSignals;
  uint64_t nextWatch = 0;
  struct Watch {
    pid_t pid;
    std::function<void()> onExit;
  };
  std::map<uint64_t, Watch> watches;

  void armChildSignals() {
    childSignals->async_wait([this](boost::system::error_code ec, int) {
      if (ec) return;
      checkWatches();
      armChildSignals();
    });
  }

  // onExit may forget or add watches: the exited ones are picked first.
  void checkWatches() {
    std::vector<uint64_t> gone;
    for (const auto& [id, w] : watches)
      if (exited(w.pid)) gone.push_back(id);
    for (uint64_t id : gone) {
      auto it = watches.find(id);
      if (it == watches.end()) continue;
      auto onExit = std::move(it->second.onExit);
      watches.erase(it);
      onExit();
    }
  }
};

Loop::Loop(size_t poolThreads) : impl_(std::make_unique<Impl>(poolThreads == 0 ? 1 : poolThreads)) {}

Loop::~Loop() { Stop(); }

asio::io_context& Loop::Io() { return impl_->io; }

void Loop::Start() {
  if (impl_->thread.joinable() || impl_->stopped) return;
  impl_->thread = std::thread([impl = impl_.get()] {
    impl->loopId = std::this_thread::get_id();
    impl->io.run();
  });
}

bool Loop::OnLoop() const { return impl_->loopId.load() == std::this_thread::get_id(); }

void Loop::Stop() {
  if (impl_->stopped) return;
  impl_->stopped = true;
  impl_->work.reset();
  // Posted last, so every handler queued before runs first.
  asio::post(impl_->io, [impl = impl_.get()] {
    if (impl->childSignals) impl->childSignals->cancel();
    impl->io.stop();
  });
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_->pool.join();
}

void Loop::Post(std::function<void()> fn) { asio::post(impl_->io, std::move(fn)); }

void Loop::Blocking(std::function<void()> work, std::function<void()> done) {
  asio::post(impl_->pool, [io = &impl_->io, work = std::move(work), done = std::move(done)]() mutable {
    work();
    if (done) asio::post(*io, std::move(done));
  });
}

void Loop::InOrder(std::function<void()> work, std::function<void()> done) {
  asio::post(impl_->lane, [io = &impl_->io, work = std::move(work), done = std::move(done)]() mutable {
    work();
    if (done) asio::post(*io, std::move(done));
  });
}

std::function<void()> Loop::WatchExit(pid_t pid, std::function<void()> onExit) {
  Impl& impl = *impl_;
  if (!impl.childSignals) {
    impl.childSignals.emplace(impl.io);
    boost::system::error_code ec;
    impl.childSignals->add(SIGCHLD, ec);
    // Asio installs its handler without SA_RESTART (this version has no flag
    // for it): every slow call on any other thread (a read, poll, a libcurl
    // transfer) would then fail with EINTR when a child ends. Its handler is
    // kept, with the flags it should have had.
    struct sigaction sa {};
    if (sigaction(SIGCHLD, nullptr, &sa) == 0) {
      sa.sa_flags |= SA_RESTART | SA_NOCLDSTOP;
      (void)sigaction(SIGCHLD, &sa, nullptr);
    }
    impl.armChildSignals();
  }
  const uint64_t id = ++impl.nextWatch;
  impl.watches.emplace(id, Impl::Watch{pid, std::move(onExit)});
  // The child may have gone before the watch: its signal came and went.
  asio::post(impl.io, [&impl] { impl.checkWatches(); });
  return [&impl, id] { impl.watches.erase(id); };
}

}  // namespace orvane::loop
