// The watch's pieces that need no loop: its parsing and quoting, and the
// grouped session a pane's terminal server attaches with (the watch itself
// is tested in session_watch_test.cpp).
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
};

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

}  // namespace
}  // namespace orvane::tmux
