// The session watch on an event loop against a private tmux server: what it
// reads as tmux's hooks signal changes and nothing while idle, through a
// grouped session, its stop (also while a job is on the pool), and its end
// with the session or the server.
#include "internal/tmux/watch.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <thread>

#include "internal/tmux/tmux.h"
#include "loop/loop.h"
#include "support/pty.h"
#include "support/sandbox.h"

extern char** environ;

namespace orvane::tmux {
namespace {

using namespace std::chrono_literals;
using testsupport::WaitFor;
using Size = std::optional<std::pair<int, int>>;

// fn's value, computed on the loop's thread, where the watch lives.
template <class F>
auto onLoop(loop::Loop& l, F fn) {
  // The posted function refers to locals of this call, which is sound only because the call waits
  // for the result. It must not be used on the loop's own thread, which would then wait for
  // itself. fn has to return a value, which is why callers with nothing to say return true.
  std::promise<decltype(fn())> p;
  auto f = p.get_future();
  l.Post([&] { p.set_value(fn()); });
  EXPECT_EQ(f.wait_for(10s), std::future_status::ready) << "the loop did not answer";
  return f.get();
}

// A loop, the watch on it, and what its callbacks were told.
struct Watched {
  // Declared before the watch, so that it is destroyed after it.
  loop::Loop l;
  std::unique_ptr<SessionWatch> w;
  std::mutex mu;  // guards current and ended
  std::vector<std::string> current;
  int ended = 0;

  explicit Watched(const std::string& session) {
    // The loop has to run before the watch is made, because onLoop waits for an answer from it.
    l.Start();
    WatchOptions o;
    // The callbacks keep this, so a Watched must stay where it was constructed. They lock mu
    // because the test's thread reads the same fields.
    o.currentWindow = [this](const std::string& win) {
      std::lock_guard<std::mutex> lk(mu);
      current.push_back(win);
    };
    o.ended = [this] {
      std::lock_guard<std::mutex> lk(mu);
      ++ended;
    };
    onLoop(l, [&] {
      w = std::make_unique<SessionWatch>(l, session, o);
      return true;
    });
  }
  ~Watched() {
    // The watch goes first and on the loop's thread; once the loop has stopped, nothing would run
    // a posted function any more.
    onLoop(l, [&] {
      w.reset();
      return true;
    });
    l.Stop();
  }
  Size size(const std::string& window) { return onLoop(l, [&] { return w->Size(window); }); }
  uint64_t reports() { return onLoop(l, [&] { return w->Reports(); }); }
  bool running() { return onLoop(l, [&] { return w->Running(); }); }
  pid_t waiter() { return onLoop(l, [&] { return w->WaiterPid(); }); }
  int endedCount() {
    std::lock_guard<std::mutex> lk(mu);
    return ended;
  }
  // Stops and waits for done; how long that took.
  std::chrono::steady_clock::duration stop() {
    std::promise<void> done;
    auto f = done.get_future();
    const auto before = std::chrono::steady_clock::now();
    // Stop returns before the work is over and reports its end through done. The time measured
    // therefore covers the removal of hooks and the end of the waiting client, not just the call.
    l.Post([&] { w->Stop([&] { done.set_value(); }); });
    EXPECT_EQ(f.wait_for(10s), std::future_status::ready) << "done was never called";
    return std::chrono::steady_clock::now() - before;
  }
};

struct Fixture {
  testsupport::Sandbox sb;
  testsupport::Tmux tmux{sb};
  Fixture() {
    // The agent window as orvane builds it: the agent pane above a two-line bar.
    tmux.Run({"new-session", "-d", "-s", "orvane-s", "-x", "100", "-y", "30", "-n", "main", "sleep 600"});
    tmux.Run({"split-window", "-v", "-l", "2", "-t", "=orvane-s:=main", "sleep 600"});
    tmux.Run({"new-window", "-d", "-t", "=orvane-s:", "-n", "pane2", "sleep 600"});
  }
  // The size of a window's agent pane as tmux gives it, to compare the watch with. Nothing is
  // returned when the answer is not two numbers, for instance because the window is gone.
  Size said(const std::string& window) {
    int w = 0, h = 0;
    const std::string out = tmux.Run({"display-message", "-p", "-t", Pane("orvane-s", window), "#{pane_width} #{pane_height}"});
    if (std::sscanf(out.c_str(), "%d %d", &w, &h) != 2) return std::nullopt;
    return std::make_pair(w, h);
  }
  // Every hook of the session and its windows that runs our channel's wait-for.
  int ourHooks() {
    std::string all = tmux.Run({"show-hooks", "-t", "=orvane-s:"});
    // Window hooks are listed per window, apart from the session's. Only the two windows of the
    // fixture are looked at, so the count does not cover windows a test adds later.
    for (const char* w : {"main", "pane2"}) all += tmux.Run({"show-hooks", "-w", "-t", Window("orvane-s", w)});
    int n = 0;
    // Counts occurrences of the channel's name, not lines; stepping on by one character after a
    // match keeps the search from finding the same one again.
    for (size_t at = 0; (at = all.find(WatchChannel("orvane-s"), at)) != std::string::npos; ++at) ++n;
    return n;
  }
};

bool gone(pid_t pid) {
  errno = 0;
  // Signal 0 delivers nothing and only checks that the process exists. A child that has ended but
  // was not reaped still exists to kill, so ESRCH proves both its end and the reaping.
  return kill(pid, 0) == -1 && errno == ESRCH;
}

TEST(TmuxSessionWatch, ReadsSizesAndWindowsAsTheyChangeAndNothingWhileIdle) {
  Fixture f;
  Watched w("orvane-s");
  ASSERT_TRUE(WaitFor([&] { return w.size("main") == Size({100, 27}); }));
  EXPECT_EQ(w.size("pane2"), Size({100, 30}));
  EXPECT_EQ(w.size("pane"), std::nullopt);
  // Nine is the total over the session and both windows. The other tests use the same number to
  // know that setting up is finished.
  EXPECT_TRUE(WaitFor([&] { return f.ourHooks() == 9; })) << f.ourHooks();

  // Setting the hooks can itself cause further reads, so the idle count is taken only after the
  // second report and a short pause.
  ASSERT_TRUE(WaitFor([&] { return w.reports() >= 2; }));
  std::this_thread::sleep_for(200ms);
  const uint64_t idle = w.reports();
  std::this_thread::sleep_for(600ms);
  // Equality over 600 ms is what tells a watch driven by signals from one that polls.
  EXPECT_EQ(w.reports(), idle) << "reads while nothing changed";
  EXPECT_GT(w.waiter(), 0);

  f.tmux.Run({"resize-window", "-t", "=orvane-s:=main", "-x", "90", "-y", "25"});
  ASSERT_EQ(f.said("main")->first, 90);
  EXPECT_TRUE(WaitFor([&] { return w.size("main") == f.said("main"); }));
  // Splits side by side, so the first pane loses width while its window keeps its size. The watch
  // has to notice a change of layout alone.
  f.tmux.Run({"split-window", "-h", "-t", "=orvane-s:=pane2.0", "sleep 600"});
  ASSERT_LT(f.said("pane2")->first, 100);
  EXPECT_TRUE(WaitFor([&] { return w.size("pane2") == f.said("pane2"); }));
  f.tmux.Run({"new-window", "-d", "-t", "=orvane-s:", "-n", "pane3", "sleep 600"});
  EXPECT_TRUE(WaitFor([&] { return w.size("pane3").has_value(); }));
  // The window was made after the watch began, so following its resize shows that new windows are
  // covered too.
  f.tmux.Run({"resize-window", "-t", "=orvane-s:=pane3", "-x", "50", "-y", "12"});
  EXPECT_TRUE(WaitFor([&] { return w.size("pane3") == Size({50, 12}); }));
  f.tmux.Run({"rename-window", "-t", "=orvane-s:=pane3", "pane4"});
  EXPECT_TRUE(WaitFor([&] { return w.size("pane4").has_value() && !w.size("pane3"); }));
  f.tmux.Run({"kill-window", "-t", "=orvane-s:=pane2"});
  EXPECT_TRUE(WaitFor([&] { return !w.size("pane2"); }));

  f.tmux.Run({"select-window", "-t", "=orvane-s:=pane4"});
  EXPECT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> lk(w.mu);
    return !w.current.empty() && w.current.back() == "pane4";
  }));
  {
    std::lock_guard<std::mutex> lk(w.mu);
    EXPECT_EQ(w.current.front(), "main");
  }
  // Windows coming and going must not be mistaken for the end of the session.
  EXPECT_EQ(w.endedCount(), 0);
}

TEST(TmuxSessionWatch, SeesTheWindowThroughAGroupedSessionWithAClient) {
  Fixture f;
  Watched w("orvane-s");
  ASSERT_TRUE(WaitFor([&] { return w.size("pane2") == Size({100, 30}); }));
  const std::string group = TtydSession("orvane-s", "pane2");
  std::vector<std::string> env;
  // TMUX is left out because tmux refuses to attach from inside another session while it is set.
  // TERM is left out so that the value added below is the only one.
  for (char** e = environ; *e; ++e)
    if (std::string_view(*e).rfind("TMUX=", 0) != 0 && std::string_view(*e).rfind("TERM=", 0) != 0) env.push_back(*e);
  env.push_back("TERM=xterm-256color");
  testsupport::PtyProcess client({"sh", "-c", GroupAttachCommand("orvane-s", group, "pane2")}, env, 70, 20);
  ASSERT_TRUE(WaitFor([&] { return !f.tmux.Run({"list-clients", "-t", Session(group)}, false).empty(); }));
  // The client's terminal has 20 rows and its status line takes one, leaving 19. The window adapts
  // to this client although it is attached to the other session.
  ASSERT_TRUE(WaitFor([&] { return f.said("pane2") == Size({70, 19}); }));
  EXPECT_TRUE(WaitFor([&] { return w.size("pane2") == Size({70, 19}); }));
  // Grouped sessions share their windows, so a resize addressed through the group must reach the
  // watch on the original session.
  f.tmux.Run({"resize-window", "-t", Window(group, "pane2"), "-x", "60", "-y", "15"});
  EXPECT_TRUE(WaitFor([&] { return w.size("pane2") == Size({60, 15}); }));
  f.tmux.Run({"kill-session", "-t", Session(group)});
  // Killing the group's session ends its client, while the watched session lives on.
  EXPECT_TRUE(client.Wait(5000).has_value());
}

TEST(TmuxSessionWatch, StopEndsTheWaitAtOnceAndLeavesNoChildAndNoHooks) {
  Fixture f;
  Watched w("orvane-s");
  // Waits for the full set of hooks, so that the zero after the stop means they were removed and
  // not that they were never set.
  ASSERT_TRUE(WaitFor([&] { return w.reports() >= 2 && f.ourHooks() == 9; }));
  std::this_thread::sleep_for(200ms);
  const pid_t waiter = w.waiter();
  ASSERT_GT(waiter, 0);
  std::this_thread::sleep_for(300ms);
  // The same pid after 300 ms means one client blocked in its wait, not a series of short-lived
  // ones.
  EXPECT_EQ(w.waiter(), waiter) << "the client did not stay waiting";
  EXPECT_LT(w.stop(), 1s);
  EXPECT_FALSE(w.running());
  EXPECT_EQ(w.waiter(), -1);
  EXPECT_TRUE(gone(waiter)) << "the waiting client is still there (or unreaped)";
  EXPECT_EQ(f.ourHooks(), 0);
  // Only the watch ends; the session it looked at must be untouched.
  EXPECT_EQ(f.tmux.RunStatus({"has-session", "-t", "=orvane-s:"}), 0);
  EXPECT_EQ(w.endedCount(), 0) << "a stop is not the session's end";
}

// Stopped in the very handler that made it: the first job (the session's
// hooks) is on the pool. The stop waits for it, then removes what it set.
TEST(TmuxSessionWatch, StopWhileAJobIsOnThePoolRemovesWhatItSet) {
  Fixture f;
  loop::Loop l;
  l.Start();
  std::promise<void> done;
  auto fut = done.get_future();
  std::unique_ptr<SessionWatch> w;
  // Construction and Stop share one handler, so the loop cannot process the first job's result in
  // between. The stop is bound to find that job outstanding.
  l.Post([&] {
    w = std::make_unique<SessionWatch>(l, "orvane-s");
    w->Stop([&] { done.set_value(); });
  });
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready) << "done was never called";
  EXPECT_FALSE(onLoop(l, [&] { return w->Running(); }));
  EXPECT_EQ(onLoop(l, [&] { return w->WaiterPid(); }), -1);
  EXPECT_EQ(f.ourHooks(), 0);
  // A second Stop after the end is told at once.
  std::promise<void> again;
  auto againFut = again.get_future();
  l.Post([&] { w->Stop([&] { again.set_value(); }); });
  EXPECT_EQ(againFut.wait_for(5s), std::future_status::ready);
  // The watch is destroyed on the loop's thread while the loop still runs, the same order as in
  // Watched.
  onLoop(l, [&] {
    w.reset();
    return true;
  });
  l.Stop();
}

TEST(TmuxSessionWatch, EndsWhenTheSessionIsKilledUnderIt) {
  Fixture f;
  Watched w("orvane-s");
  ASSERT_TRUE(WaitFor([&] { return w.size("main").has_value() && w.waiter() > 0; }));
  const pid_t waiter = w.waiter();
  // Without a second session the server would exit along with the last one, and this would test
  // the end of the server instead.
  f.tmux.Run({"new-session", "-d", "-s", "other", "sleep 600"});
  f.tmux.Run({"kill-session", "-t", "=orvane-s:"});
  // Killing a session runs none of its hooks: the watch learns it at its
  // next wake, which the other session's windows do not cause.
  f.tmux.Run({"wait-for", "-S", WatchChannel("orvane-s")});
  EXPECT_TRUE(WaitFor([&] { return !w.running(); }));
  // Sizes are dropped at the end, so a caller cannot go on using those of a session that no longer
  // exists.
  EXPECT_EQ(w.size("main"), std::nullopt);
  EXPECT_EQ(w.endedCount(), 1);
  EXPECT_TRUE(gone(waiter));
  EXPECT_LT(w.stop(), 500ms);
  // The end is reported once: stopping a watch that has already ended adds no second call.
  EXPECT_EQ(w.endedCount(), 1);
}

TEST(TmuxSessionWatch, EndsWhenTheServerGoesOrTheSessionWasNeverThere) {
  {
    Fixture f;
    Watched w("orvane-s");
    ASSERT_TRUE(WaitFor([&] { return w.size("main").has_value() && w.waiter() > 0; }));
    // No signal on the channel is needed here: the waiting client loses its server, and that wakes
    // the watch.
    f.tmux.Run({"kill-server"});
    EXPECT_TRUE(WaitFor([&] { return !w.running(); }));
    EXPECT_EQ(w.size("main"), std::nullopt);
    EXPECT_EQ(w.endedCount(), 1);
  }
  testsupport::Sandbox sb;
  testsupport::Tmux tmux(sb);
  // The server is up and only the session is missing, so the watch must end on that alone and
  // still report it.
  tmux.Run({"new-session", "-d", "-s", "other", "sleep 600"});
  Watched w("orvane-gone");
  EXPECT_TRUE(WaitFor([&] { return !w.running(); }));
  EXPECT_EQ(w.endedCount(), 1);
  // The failed watch must not have disturbed the sessions that do exist.
  EXPECT_EQ(tmux.RunStatus({"has-session", "-t", "=other:"}), 0);
}

// Destroyed without a stop (its owner ending in a hurry): the waiting client
// is killed and reaped at once.
TEST(TmuxSessionWatch, DestroyedWhileWaitingLeavesNoChild) {
  Fixture f;
  // Kept outside the block so that the pid can be checked after the watch is destroyed.
  pid_t waiter = -1;
  {
    Watched w("orvane-s");
    ASSERT_TRUE(WaitFor([&] { return w.waiter() > 0; }));
    waiter = w.waiter();
  }
  EXPECT_TRUE(gone(waiter));
}

TEST(TmuxSessionWatch, TheServerSurvivesSessionsComingAndGoingWhileWatched) {
  Fixture f;
  Watched w("orvane-s");
  ASSERT_TRUE(WaitFor([&] { return w.size("main").has_value(); }));
  // Every round adds a session and a grouped one, resizes a window under watch, then kills both
  // again, so hooks fire while sessions are being taken down. The status checks stop the test in
  // the round where the server fails.
  for (int rounds = 0; rounds < 12; ++rounds) {
    const std::string name = "orvane-x" + std::to_string(rounds);
    ASSERT_EQ(f.tmux.RunStatus({"new-session", "-d", "-s", name, "sleep 600"}), 0) << rounds;
    ASSERT_EQ(f.tmux.RunStatus({"new-session", "-d", "-t", "=orvane-s", "-s", name + "-g"}), 0) << rounds;
    // The widths run from 60 to 71 over the twelve rounds, each differing from the one before, so
    // each resize is a real change.
    f.tmux.Run({"resize-window", "-t", "=orvane-s:=pane2", "-x", std::to_string(60 + rounds % 20), "-y", "20"});
    ASSERT_EQ(f.tmux.RunStatus({"kill-session", "-t", "=" + name + "-g:"}), 0) << rounds;
    ASSERT_EQ(f.tmux.RunStatus({"kill-session", "-t", "=" + name + ":"}), 0) << rounds;
  }
  EXPECT_EQ(f.tmux.RunStatus({"has-session", "-t", "=orvane-s:"}), 0);
  // A width of 55 did not occur in the rounds, so the wait below cannot be met by an older size.
  f.tmux.Run({"resize-window", "-t", "=orvane-s:=pane2", "-x", "55", "-y", "14"});
  EXPECT_TRUE(WaitFor([&] { return w.size("pane2") == Size({55, 14}); }));
  EXPECT_TRUE(w.running());
}

TEST(TmuxGroupAttach, TheTerminalServersSessionShowsTheBarItWasGiven) {
  Fixture f;
  const std::string group = TtydSession("orvane-s", "pane2");
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::string_view(*e).rfind("TMUX=", 0) != 0 && std::string_view(*e).rfind("TERM=", 0) != 0) env.push_back(*e);
  env.push_back("TERM=xterm-256color");
  // The values hold what could break on the way through sh and tmux: a quote, a dollar,
  // semicolons, a backslash and a multibyte symbol. A format such as #{session_name} must be
  // stored unexpanded.
  const std::vector<std::pair<std::string, std::string>> bar = {
      {"status-left", " 🔴 it's $LIVE; \\ \"q\" "}, {"status-right", "#{session_name};"}, {"status", "on"}};
  const std::string attach = GroupAttachCommand("orvane-s", group, "pane2", bar);
  // The same command has to work again after the first client has detached, with the same options
  // in place.
  for (int round = 0; round < 2; ++round) {
    testsupport::PtyProcess client({"sh", "-c", attach}, env, 70, 20);
    ASSERT_TRUE(WaitFor([&] { return !f.tmux.Run({"list-clients", "-t", Session(group)}, false).empty(); }));
    for (const auto& [option, value] : bar)
      EXPECT_EQ(f.tmux.Run({"show-options", "-v", "-t", Session(group), option}), value + "\n") << option;
    // The terminal must open on the requested window, although main is the current one in the
    // original session.
    EXPECT_EQ(f.tmux.Run({"display-message", "-p", "-t", Session(group), "#{window_name}"}), "pane2\n");
    // The stream's own session keeps its options.
    EXPECT_NE(f.tmux.Run({"show-options", "-v", "-t", Session("orvane-s"), "status-right"}), "#{session_name};\n");
    f.tmux.Run({"detach-client", "-s", Session(group)});
    EXPECT_TRUE(client.Wait(5000).has_value());
  }
}

}  // namespace
}  // namespace orvane::tmux
