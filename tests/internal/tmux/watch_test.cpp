// The session watch against a private tmux server: the sizes and the current
// window it reads when tmux's hooks signal a change, through a grouped session
// with a client attached as a pane's terminal server has it, its stop, its
// end with the session, and the server surviving sessions coming and going.
#include "internal/tmux/watch.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include "internal/tmux/tmux.h"
#include "support/pty.h"
#include "support/sandbox.h"

extern char** environ;

namespace orvane::tmux {
namespace {

using testsupport::WaitFor;
using Size = std::optional<std::pair<int, int>>;

TEST(TmuxWatchWindows, FirstPaneSizeCurrentWindowAndIds) {
  Windows w = ParseWindows({"@0 0 0 100 27 main", "@0 0 1 100 2 main", "@4 1 0 80 20 my pane",
                            "@4 1 1 80 2 my pane", "garbage", "@5 0 0 0 5 broken", "0 0 0 10 5 noid"});
  EXPECT_EQ(w.current, "my pane");
  ASSERT_EQ(w.sizes.size(), 2u);
  EXPECT_EQ(w.sizes["main"], std::make_pair(100, 27));
  EXPECT_EQ(w.sizes["my pane"], std::make_pair(80, 20));
  EXPECT_EQ(w.ids, (std::set<std::string>{"@0", "@4"}));
}

TEST(TmuxWatchQuote, NothingEndsTheCommand) {
  EXPECT_EQ(QuoteArgument("a;b"), R"("a\073b")");
  EXPECT_EQ(QuoteArgument("~\"$\\\n\x7f\xc3\xa9 -x"), "\"\\176\\042\\044\\134\\012\\177\xc3\xa9 -x\"");
  EXPECT_EQ(WatchChannel("orvane-ab_c.1"), "orvane-watch-orvane-ab_c.1");
  EXPECT_EQ(WatchChannel("s; kill-server\n\"x"), "orvane-watch-s__kill-server__x");
}

struct Fixture {
  testsupport::Sandbox sb;
  testsupport::Tmux tmux{sb};
  Fixture() {
    // The agent window as orvane builds it: the agent pane above a two-line bar.
    tmux.Run({"new-session", "-d", "-s", "orvane-s", "-x", "100", "-y", "30", "-n", "main", "sleep 600"});
    tmux.Run({"split-window", "-v", "-l", "2", "-t", "=orvane-s:=main", "sleep 600"});
    tmux.Run({"new-window", "-d", "-t", "=orvane-s:", "-n", "pane2", "sleep 600"});
  }
  // What tmux itself says of the window's first pane.
  Size said(const std::string& window) {
    int w = 0, h = 0;
    const std::string out = tmux.Run({"display-message", "-p", "-t", Pane("orvane-s", window), "#{pane_width} #{pane_height}"});
    if (std::sscanf(out.c_str(), "%d %d", &w, &h) != 2) return std::nullopt;
    return std::make_pair(w, h);
  }
  // Every hook of the session and its windows that runs our channel's wait-for.
  int ourHooks() {
    std::string all = tmux.Run({"show-hooks", "-t", "=orvane-s:"});
    for (const char* w : {"main", "pane2"}) all += tmux.Run({"show-hooks", "-w", "-t", Window("orvane-s", w)});
    int n = 0;
    for (size_t at = 0; (at = all.find(WatchChannel("orvane-s"), at)) != std::string::npos; ++at) ++n;
    return n;
  }
};

TEST(TmuxWatch, ReadsSizesAndWindowsAsTheyChangeAndNothingWhileIdle) {
  Fixture f;
  std::mutex mu;  // guards current
  std::vector<std::string> current;
  WatchOptions o;
  o.currentWindow = [&](const std::string& w) {
    std::lock_guard<std::mutex> lk(mu);
    current.push_back(w);
  };
  SessionWatch w("orvane-s", o);
  ASSERT_TRUE(WaitFor([&] { return w.Size("main") == Size({100, 27}); }));
  EXPECT_EQ(w.Size("pane2"), Size({100, 30}));
  EXPECT_EQ(w.Size("pane"), std::nullopt);
  // Three window hooks on each window, three of the session's own.
  EXPECT_TRUE(WaitFor([&] { return f.ourHooks() == 9; })) << f.ourHooks();

  // Nothing changes: no read at all (once the read after the new windows'
  // hooks is done).
  ASSERT_TRUE(WaitFor([&] { return w.Reports() >= 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const uint64_t idle = w.Reports();
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(w.Reports(), idle);
  EXPECT_GT(w.WaiterPid(), 0);

  f.tmux.Run({"resize-window", "-t", "=orvane-s:=main", "-x", "90", "-y", "25"});
  ASSERT_EQ(f.said("main")->first, 90);
  EXPECT_TRUE(WaitFor([&] { return w.Size("main") == f.said("main"); }));
  // A split changes the layout, not the window's size.
  f.tmux.Run({"split-window", "-h", "-t", "=orvane-s:=pane2.0", "sleep 600"});
  ASSERT_EQ(f.said("pane2")->second, 30);
  ASSERT_LT(f.said("pane2")->first, 100);
  EXPECT_TRUE(WaitFor([&] { return w.Size("pane2") == f.said("pane2"); }));
  // A new window, then its hooks, then its resize.
  f.tmux.Run({"new-window", "-d", "-t", "=orvane-s:", "-n", "pane3", "sleep 600"});
  EXPECT_TRUE(WaitFor([&] { return w.Size("pane3").has_value(); }));
  f.tmux.Run({"resize-window", "-t", "=orvane-s:=pane3", "-x", "50", "-y", "12"});
  EXPECT_TRUE(WaitFor([&] { return w.Size("pane3") == Size({50, 12}); }));
  f.tmux.Run({"rename-window", "-t", "=orvane-s:=pane3", "pane4"});
  EXPECT_TRUE(WaitFor([&] { return w.Size("pane4").has_value() && !w.Size("pane3"); }));
  f.tmux.Run({"kill-window", "-t", "=orvane-s:=pane2"});
  EXPECT_TRUE(WaitFor([&] { return !w.Size("pane2"); }));

  f.tmux.Run({"select-window", "-t", "=orvane-s:=pane4"});
  EXPECT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> lk(mu);
    return !current.empty() && current.back() == "pane4";
  }));
  std::lock_guard<std::mutex> lk(mu);
  EXPECT_EQ(current.front(), "main");
}

// A pane's terminal server shows its window through a session grouped with
// the stream's, with its client attached: tmux reports that window's changes
// through the grouped session, whose session hooks are not ours.
TEST(TmuxWatch, SeesTheWindowThroughAGroupedSessionWithAClient) {
  Fixture f;
  SessionWatch w("orvane-s");
  ASSERT_TRUE(WaitFor([&] { return w.Size("pane2") == Size({100, 30}); }));
  const std::string group = TtydSession("orvane-s", "pane2");
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::string_view(*e).rfind("TMUX=", 0) != 0 && std::string_view(*e).rfind("TERM=", 0) != 0) env.push_back(*e);
  env.push_back("TERM=xterm-256color");
  // The command a pane's terminal server runs; its client is 70x20.
  testsupport::PtyProcess client({"sh", "-c", GroupAttachCommand("orvane-s", group, "pane2")}, env, 70, 20);
  ASSERT_TRUE(WaitFor([&] { return !f.tmux.Run({"list-clients", "-t", Session(group)}, false).empty(); }));
  // The window takes the size of its latest client, less the status line.
  ASSERT_TRUE(WaitFor([&] { return f.said("pane2") == Size({70, 19}); })) << f.said("pane2")->first;
  EXPECT_TRUE(WaitFor([&] { return w.Size("pane2") == Size({70, 19}); }));
  // Changed through the grouped session.
  f.tmux.Run({"resize-window", "-t", Window(group, "pane2"), "-x", "60", "-y", "15"});
  EXPECT_TRUE(WaitFor([&] { return w.Size("pane2") == Size({60, 15}); }));
  f.tmux.Run({"split-window", "-v", "-l", "3", "-t", Pane(group, "pane2"), "sleep 600"});
  EXPECT_TRUE(WaitFor([&] { return w.Size("pane2") == f.said("pane2") && w.Size("pane2")->second < 15; }));
  f.tmux.Run({"kill-session", "-t", Session(group)});
  EXPECT_TRUE(client.Wait(5000).has_value());
}

// The terminal server's session carries the options it was given (the
// viewers' has no status line), not tmux's defaults (a status line with the
// host's name and a clock), from its first attach and again after a
// reattach.
TEST(TmuxGroupAttach, TheTerminalServersSessionShowsTheBarItWasGiven) {
  Fixture f;
  const std::string group = TtydSession("orvane-s", "pane2");
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::string_view(*e).rfind("TMUX=", 0) != 0 && std::string_view(*e).rfind("TERM=", 0) != 0) env.push_back(*e);
  env.push_back("TERM=xterm-256color");
  const std::vector<std::pair<std::string, std::string>> bar = {
      {"status-left", " 🔴 it's $LIVE; \\ \"q\" "}, {"status-right", "#{session_name};"}, {"status", "on"}};
  const std::string attach = GroupAttachCommand("orvane-s", group, "pane2", bar);
  for (int round = 0; round < 2; ++round) {
    testsupport::PtyProcess client({"sh", "-c", attach}, env, 70, 20);
    ASSERT_TRUE(WaitFor([&] { return !f.tmux.Run({"list-clients", "-t", Session(group)}, false).empty(); }));
    for (const auto& [option, value] : bar)
      EXPECT_EQ(f.tmux.Run({"show-options", "-v", "-t", Session(group), option}), value + "\n") << option;
    EXPECT_EQ(f.tmux.Run({"display-message", "-p", "-t", Session(group), "#{window_name}"}), "pane2\n");
    // The stream's own session keeps its options.
    EXPECT_NE(f.tmux.Run({"show-options", "-v", "-t", Session("orvane-s"), "status-right"}), "#{session_name};\n");
    f.tmux.Run({"detach-client", "-s", Session(group)});
    EXPECT_TRUE(client.Wait(5000).has_value());
  }
}

TEST(TmuxWatch, StopEndsTheWaitAtOnceAndLeavesNoChildAndNoHooks) {
  Fixture f;
  pid_t waiter = -1;
  {
    SessionWatch w("orvane-s");
    ASSERT_TRUE(WaitFor([&] { return w.Reports() >= 2 && f.ourHooks() == 9; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    waiter = w.WaiterPid();
    ASSERT_GT(waiter, 0);
    // Blocked: nothing changes.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(w.WaiterPid(), waiter);
    const auto before = std::chrono::steady_clock::now();
    w.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
    EXPECT_FALSE(w.Running());
    EXPECT_EQ(w.WaiterPid(), -1);
  }
  errno = 0;
  EXPECT_EQ(kill(waiter, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_EQ(f.ourHooks(), 0);
  // The session itself is untouched.
  EXPECT_EQ(f.tmux.RunStatus({"has-session", "-t", "=orvane-s:"}), 0);
}

TEST(TmuxWatch, EndsQuietlyWhenTheSessionOrTheServerGoes) {
  {
    Fixture f;
    SessionWatch w("orvane-s");
    ASSERT_TRUE(WaitFor([&] { return w.Size("main").has_value() && w.WaiterPid() > 0; }));
    f.tmux.Run({"new-session", "-d", "-s", "other", "sleep 600"});
    f.tmux.Run({"kill-session", "-t", "=orvane-s:"});
    // Killing a session runs none of its hooks: the watch learns it at its
    // next wake, which the other session's windows do not cause.
    f.tmux.Run({"wait-for", "-S", WatchChannel("orvane-s")});
    EXPECT_TRUE(WaitFor([&] { return !w.Running(); }));
    EXPECT_EQ(w.Size("main"), std::nullopt);
    const auto before = std::chrono::steady_clock::now();
    w.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(500));
  }
  {
    Fixture f;
    SessionWatch w("orvane-s");
    ASSERT_TRUE(WaitFor([&] { return w.Size("main").has_value() && w.WaiterPid() > 0; }));
    f.tmux.Run({"kill-server"});
    EXPECT_TRUE(WaitFor([&] { return !w.Running(); }));
    EXPECT_EQ(w.Size("main"), std::nullopt);
  }
  // Never there: ends at once.
  testsupport::Sandbox sb;
  testsupport::Tmux tmux(sb);
  tmux.Run({"new-session", "-d", "-s", "other", "sleep 600"});
  SessionWatch w("orvane-gone");
  EXPECT_TRUE(WaitFor([&] { return !w.Running(); }));
  EXPECT_EQ(tmux.RunStatus({"has-session", "-t", "=other:"}), 0);
}

// tmux 3.3a's server crashed when a control-mode client was identifying
// itself while sessions were created or closed; the watch must be safe
// however busy the server is.
TEST(TmuxWatch, TheServerSurvivesSessionsComingAndGoingWhileWatched) {
  Fixture f;
  SessionWatch w("orvane-s");
  ASSERT_TRUE(WaitFor([&] { return w.Size("main").has_value(); }));
  // A count, not a time: a slow or sanitized build must do as many rounds.
  for (int rounds = 0; rounds < 12; ++rounds) {
    const std::string name = "orvane-x" + std::to_string(rounds);
    ASSERT_EQ(f.tmux.RunStatus({"new-session", "-d", "-s", name, "sleep 600"}), 0) << rounds;
    // A session grouped with the watched one comes and goes as well.
    ASSERT_EQ(f.tmux.RunStatus({"new-session", "-d", "-t", "=orvane-s", "-s", name + "-g"}), 0) << rounds;
    f.tmux.Run({"resize-window", "-t", "=orvane-s:=pane2", "-x", std::to_string(60 + rounds % 20), "-y", "20"});
    ASSERT_EQ(f.tmux.RunStatus({"kill-session", "-t", "=" + name + "-g:"}), 0) << rounds;
    ASSERT_EQ(f.tmux.RunStatus({"kill-session", "-t", "=" + name + ":"}), 0) << rounds;
  }
  EXPECT_EQ(f.tmux.RunStatus({"has-session", "-t", "=orvane-s:"}), 0);
  f.tmux.Run({"resize-window", "-t", "=orvane-s:=pane2", "-x", "55", "-y", "14"});
  EXPECT_TRUE(WaitFor([&] { return w.Size("pane2") == Size({55, 14}); }));
  EXPECT_TRUE(w.Running());
}

}  // namespace
}  // namespace orvane::tmux
