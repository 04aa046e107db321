/*
 * Drives a running event loop from the test thread: handlers posted to it record what they saw,
 * and a promise tells the test thread when to look. The test thread reads the plain variables they
 * fill only after that promise is set. The child-exit cases watch short sleeps and reap them in
 * the test, since the loop only reports an exit.
 */
#include "loop/loop.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <future>

#include "loop/timer.h"
#include "proc/proc.h"

namespace orvane::loop {
namespace {

using namespace std::chrono_literals;

template <class T>
T await(std::future<T>& f, std::chrono::seconds limit = 10s) {
  EXPECT_EQ(f.wait_for(limit), std::future_status::ready) << "the loop never answered";
  return f.get();
}

// Returns the child's pid, or -1 when it could not start; the caller must reap it, since no watch
// does.
pid_t startSleep(const char* seconds) {
  proc::StartOptions o;
  o.argv = {"/bin/sleep", seconds};
  auto pid = proc::Start(o);
  EXPECT_TRUE(pid.has_value());
  return pid ? static_cast<pid_t>(*pid) : -1;
}

TEST(EventLoop, BlockingWorkRunsOffTheLoopAndItsResultComesBackOnIt) {
  Loop l;
  l.Start();
  std::promise<std::pair<bool, bool>> where;
  auto f = where.get_future();
  l.Post([&] {
    // Starts as true so that work which never ran fails the check; 42 shows that the value reached
    // the second function.
    bool workOnLoop = true;
    l.Compute([&] {
      workOnLoop = l.OnLoop();
      return 42;
    },
              [&](int v) { where.set_value({!workOnLoop && v == 42, l.OnLoop()}); });
  });
  auto [offLoopWithValue, doneOnLoop] = await(f);
  EXPECT_TRUE(offLoopWithValue);
  EXPECT_TRUE(doneOnLoop);
}

TEST(EventLoop, HandlersRunInTheOrderPosted) {
  Loop l;
  l.Start();
  std::vector<int> seen;
  std::promise<void> done;
  auto f = done.get_future();
  // i is copied because a handler may run after the for has moved on; seen is written on the
  // loop's thread alone, so it needs no lock.
  for (int i = 0; i < 100; ++i) l.Post([&, i] { seen.push_back(i); });
  l.Post([&] { done.set_value(); });
  await(f);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(seen[static_cast<size_t>(i)], i);
}

TEST(EventLoop, InOrderWorkRunsOneAtATimeInTheOrderGiven) {
  Loop l(4);
  l.Start();
  std::mutex mu;
  std::vector<int> seen;
  int running = 0, most = 0;
  std::promise<void> done;
  auto f = done.get_future();
  for (int i = 0; i < 20; ++i)
    l.InOrder([&, i] {
      {
        std::lock_guard<std::mutex> lk(mu);
        // Two jobs overlapping in the 2 ms sleep would raise running, and so most, to 2.
        most = std::max(most, ++running);
      }
      std::this_thread::sleep_for(2ms);
      std::lock_guard<std::mutex> lk(mu);
      --running;
      seen.push_back(i);
    });
  // Given last, so its completion comes after the 20 jobs before it are done.
  l.InOrder([] {}, [&] { done.set_value(); });
  await(f);
  EXPECT_EQ(most, 1);
  ASSERT_EQ(seen.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(seen[static_cast<size_t>(i)], i);
}

TEST(EventLoop, StopRunsWhatWasQueuedAndJoinsWorkStillOnThePool) {
  std::atomic<bool> queued{false}, workDone{false};
  {
    Loop l;
    l.Start();
    // Still asleep when Stop is called, so workDone holds right after Stop only if Stop waited for
    // it.
    l.Blocking([&] {
      std::this_thread::sleep_for(200ms);
      workDone = true;
    });
    l.Post([&] { queued = true; });
    l.Stop();
    EXPECT_TRUE(queued);
    EXPECT_TRUE(workDone);
  }
}

TEST(EventLoop, WatchExitTellsOfAnExitAndLeavesTheChildUnreaped) {
  Loop l;
  l.Start();
  const pid_t pid = startSleep("0.2");
  std::promise<void> exited;
  auto f = exited.get_future();
  l.Post([&] { l.WatchExit(pid, [&] { exited.set_value(); }); });
  await(f);
  // Still a zombie of ours: the one who kills by the pid reaps it.
  int st = 0;
  EXPECT_EQ(waitpid(pid, &st, WNOHANG), pid);
}

TEST(EventLoop, WatchExitOfAChildAlreadyGoneFiresAtOnce) {
  Loop l;
  l.Start();
  const pid_t pid = startSleep("0");
  siginfo_t info{};
  // Waits for the exit, but WNOWAIT leaves the zombie in place, so the pid still names it when
  // WatchExit is called.
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
  std::promise<void> exited;
  auto f = exited.get_future();
  l.Post([&] { l.WatchExit(pid, [&] { exited.set_value(); }); });
  await(f);
  (void)waitpid(pid, nullptr, 0);
}

TEST(EventLoop, AForgottenWatchNeverFiresAndOthersStillDo) {
  Loop l;
  l.Start();
  // a ends about 200 ms before b, so a watch on a that was still active would have fired before
  // b's.
  const pid_t a = startSleep("0.1"), b = startSleep("0.3");
  std::atomic<bool> aFired{false};
  std::promise<void> bExited;
  auto f = bExited.get_future();
  l.Post([&] {
    auto forget = l.WatchExit(a, [&] { aFired = true; });
    forget();
    l.WatchExit(b, [&] { bExited.set_value(); });
  });
  await(f);
  EXPECT_FALSE(aFired);
  (void)waitpid(a, nullptr, 0);
  (void)waitpid(b, nullptr, 0);
}

TEST(EventLoop, ABlockingCallElsewhereIsNotInterruptedByChildSignals) {
  Loop l;
  l.Start();
  const pid_t pid = startSleep("0.05");
  std::promise<void> watched;
  auto wf = watched.get_future();
  l.Post([&] { l.WatchExit(pid, [&] { watched.set_value(); }); });
  // A read on a pipe that nobody writes for 300 ms: SIGCHLD arrives meanwhile
  // and must not end it with EINTR (the handler restarts it).
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::thread writer([&] {
    std::this_thread::sleep_for(300ms);
    (void)write(fds[1], "x", 1);
  });
  char c = 0;
  const ssize_t n = read(fds[0], &c, 1);
  // Saved at once, as join and close may change errno.
  const int err = errno;
  writer.join();
  close(fds[0]);
  close(fds[1]);
  EXPECT_EQ(n, 1) << "read ended early: " << std::strerror(err);
  await(wf);
  (void)waitpid(pid, nullptr, 0);
}

TEST(Timer, ACancelledOrReplacedWaitDoesNotRun) {
  Loop l;
  l.Start();
  std::promise<std::string> result;
  auto f = result.get_future();
  std::string seen;
  std::unique_ptr<Timer> t;
  l.Post([&] {
    t = std::make_unique<Timer>(l.Io());
    t->After(20ms, [&] { seen += "first;"; });
    t->After(40ms, [&] { seen += "second;"; });  // replaces the first
    auto other = std::make_shared<Timer>(l.Io());
    other->After(10ms, [&] { seen += "cancelled;"; });
    other->Cancel();
    // Due last: by 60 ms the waits of 10, 20 and 40 ms would have added their text, so "third;"
    // alone shows that none ran.
    t->After(60ms, [&] {
      seen += "third;";
      result.set_value(seen);
    });
  });
  EXPECT_EQ(await(f), "third;");
  // The timer is destroyed on the loop's thread, where it was made; Stop lets this queued handler
  // run first.
  l.Post([&] { t.reset(); });
  l.Stop();
}

}  // namespace
}  // namespace orvane::loop
