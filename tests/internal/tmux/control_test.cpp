// The control-mode client against a private tmux server: the sizes and the
// current window it learns from tmux's notifications, keys typed through it
// arriving byte for byte however hostile, and its restart when tmux ends it.
#include "internal/tmux/control.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>

#include "support/sandbox.h"

namespace orvane::tmux {
namespace {

using testsupport::WaitFor;
using Size = std::optional<std::pair<int, int>>;

TEST(TmuxControlLine, KindsAndOrigin) {
  // Most of the structural notifications collapse into one kind, as the client only needs to know
  // that it should look again. Pane output and the client's own listing rows fall under kOther.
  const std::pair<const char*, LineKind> cases[] = {
      {"%begin 1797394463 276 1", LineKind::kBegin},
      {"%end 1797394463 276 1", LineKind::kEnd},
      {"%error 1797394463 276 1", LineKind::kError},
      {"%layout-change @0 9ac7,90x25,0,0[90x23,0,0,0,90x1,0,24,1] 9ac7,90x25,0,0 *", LineKind::kWindowsChanged},
      {"%window-add @1", LineKind::kWindowsChanged},
      {"%window-close @1", LineKind::kWindowsChanged},
      {"%unlinked-window-close @1", LineKind::kWindowsChanged},
      {"%window-renamed @1 pane3", LineKind::kWindowsChanged},
      {"%session-window-changed $0 @1", LineKind::kWindowsChanged},
      {"%exit", LineKind::kExit},
      {"%sessions-changed", LineKind::kOther},
      {"%output %1 hello", LineKind::kOther},
      {"@0 main 0 100 27", LineKind::kOther},
      {"", LineKind::kOther},
  };
  for (auto [text, kind] : cases) EXPECT_EQ(ParseLine(text).kind, kind) << text;
  // The last field of a reply's guard line tells the origin: 1 for a command this client sent, 0
  // for one it did not, whose reply must not be taken for an answer.
  EXPECT_TRUE(ParseLine("%end 1 2 1").fromUs);
  EXPECT_FALSE(ParseLine("%begin 1 2 0").fromUs);
}

TEST(TmuxControlWindows, FirstPaneSizeAndCurrentWindow) {
  // Each row holds the window's active flag, the pane index, width, height and name. The name
  // comes last because it may contain spaces. Only pane 0 gives a window its size, so the two-line
  // bar in pane 1 is passed over; the malformed row and the one of zero width are dropped.
  Windows w = ParseWindows({"0 0 100 27 main", "0 1 100 2 main", "1 0 80 20 my pane", "1 1 80 2 my pane",
                            "garbage", "0 0 0 5 broken"});
  EXPECT_EQ(w.current, "my pane");
  ASSERT_EQ(w.sizes.size(), 2u);
  EXPECT_EQ(w.sizes["main"], std::make_pair(100, 27));
  EXPECT_EQ(w.sizes["my pane"], std::make_pair(80, 20));
}

TEST(TmuxControlQuote, NothingEndsTheCommand) {
  // Special characters become three-digit octal escapes, so no semicolon is left for tmux to split
  // at: its code is 59, octal 073.
  EXPECT_EQ(QuoteArgument("a;b"), R"("a\073b")");
  // Newline turns into 012 and delete into 177. The two bytes of the accented letter pass through
  // unchanged, as do the space and the hyphen.
  EXPECT_EQ(QuoteArgument("~\"$\\\n\x7f\xc3\xa9 -x"), "\"\\176\\042\\044\\134\\012\\177\xc3\xa9 -x\"");
  // Only the separators between commands stay unquoted. The empty command is skipped without
  // leaving a stray separator behind.
  EXPECT_EQ(CommandLine({{"send-keys", "x;"}, {}, {"send-keys", "Enter"}}),
            R"("send-keys" "x\073" ; "send-keys" "Enter")");
  EXPECT_EQ(CommandLine({}), "");
}

struct Fixture {
  testsupport::Sandbox sb;
  testsupport::Tmux tmux{sb};
  Fixture() {
    // The agent window as orvane builds it: the agent pane above a two-line bar.
    tmux.Run({"new-session", "-d", "-s", "orvane-s", "-x", "100", "-y", "30", "-n", "main", "sleep 600"});
    // Of the 30 rows the bar takes 2 and the border between the panes 1, which leaves the agent
    // pane 27: the 100 by 27 expected below.
    tmux.Run({"split-window", "-v", "-l", "2", "-t", "=orvane-s:=main", "sleep 600"});
    // With -d the new window does not become current, so main is the first window reported.
    tmux.Run({"new-window", "-d", "-t", "=orvane-s:", "-n", "pane2", "sleep 600"});
  }
};

TEST(TmuxControlClient, LearnsSizesAndWindowsAsTheyChange) {
  Fixture f;
  std::mutex mu;  // guards current
  std::vector<std::string> current;
  ControlOptions o;
  o.currentWindow = [&](const std::string& w) {
    std::lock_guard<std::mutex> lk(mu);
    current.push_back(w);
  };
  ControlClient c("orvane-s", o);
  ASSERT_TRUE(WaitFor([&] { return c.Size("main") == Size({100, 27}); }));
  EXPECT_EQ(c.Size("pane2"), Size({100, 30}));
  // A name that is only the beginning of an existing one must not match, although tmux's own
  // target lookup would accept such a prefix.
  EXPECT_EQ(c.Size("pane"), std::nullopt);

  // How tmux shares out the 25 rows between the panes is its own affair, so the test asks tmux for
  // the result and compares with that.
  f.tmux.Run({"resize-window", "-t", "=orvane-s:=main", "-x", "90", "-y", "25"});
  // What tmux itself says of the agent pane.
  const std::string said = f.tmux.Run({"display-message", "-p", "-t", "=orvane-s:=main.0", "#{pane_width} #{pane_height}"});
  EXPECT_EQ(said.substr(0, 3), "90 ");
  EXPECT_TRUE(WaitFor([&] {
    auto s = c.Size("main");
    return s && std::to_string(s->first) + " " + std::to_string(s->second) + "\n" == said;
  })) << said;
  f.tmux.Run({"new-window", "-d", "-t", "=orvane-s:", "-n", "pane3", "sleep 600"});
  EXPECT_TRUE(WaitFor([&] { return c.Size("pane3").has_value(); }));
  f.tmux.Run({"rename-window", "-t", "=orvane-s:=pane3", "pane4"});
  // Both conditions are polled together: after a rename the new name must be known and the old one
  // forgotten.
  EXPECT_TRUE(WaitFor([&] { return c.Size("pane4").has_value() && !c.Size("pane3"); }));
  f.tmux.Run({"kill-window", "-t", "=orvane-s:=pane2"});
  EXPECT_TRUE(WaitFor([&] { return !c.Size("pane2"); }));

  f.tmux.Run({"select-window", "-t", "=orvane-s:=pane4"});
  EXPECT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> lk(mu);
    return !current.empty() && current.back() == "pane4";
  }));
  // The lock is taken again because the client is still running and may call back at any time
  // until it is destroyed.
  std::lock_guard<std::mutex> lk(mu);
  EXPECT_EQ(current.front(), "main");
}

TEST(TmuxControlClient, TypesHostileKeysExactly) {
  Fixture f;
  const std::string out = f.sb.Path("typed");
  const std::string ready = f.sb.Path("ready");
  // Keys typed before the terminal is raw would be cooked (Enter read as a line feed).
  f.tmux.Run({"respawn-pane", "-k", "-t", "=orvane-s:=pane2.0",
              "stty raw -echo; touch " + ready + "; exec cat > " + out});
  ControlClient c("orvane-s");
  // The ready file appears only after stty has run, so waiting for it keeps the first keys out of
  // cooked mode. The size shows that the client has read the windows too.
  ASSERT_TRUE(WaitFor([&] { return c.Size("pane2").has_value() && access(ready.c_str(), F_OK) == 0; }));
  const std::string pane = Pane("orvane-s", "pane2");
  // Each text means something to tmux's parser, its formats, a shell or a terminal: separators, a
  // trailing backslash, quotes, variables, blocks, control bytes, multibyte letters and a word
  // that looks like a flag.
  const std::vector<std::string> texts = {
      "a;b", "ends;", ";", "back\\slash\\", "dq\"", "sq'", "$HOME ${X}", "line\nbreak", "~#{host}",
      "{ %if", "\x01\x1b[A", "\xc3\xa9\xe2\x82\xac", "\\;", "-t"};
  std::string want;
  std::vector<Command> batch;
  for (const auto& t : texts) {
    // -l sends the text as it is instead of looking up key names, and -- ends the flags, without
    // which the text "-t" would be read as one.
    batch.push_back({"send-keys", "-t", pane, "-l", "--", t});
    want += t;
  }
  ASSERT_TRUE(c.Send(batch));
  // One at a time as well, and a named key.
  for (const auto& t : texts) {
    ASSERT_TRUE(c.Send({{"send-keys", "-t", pane, "-l", "--", t}}));
    want += t;
  }
  ASSERT_TRUE(c.Send({{"send-keys", "-t", pane, "Enter"}}));
  // Enter arrives as a carriage return because the raw terminal does not translate it.
  want += "\r";
  EXPECT_TRUE(WaitFor([&] { return testsupport::ReadFile(out) == want; }));
  // Looks the same as the wait above, but prints both strings when they differ.
  EXPECT_EQ(testsupport::ReadFile(out), want);
  // The client still answers after all of it.
  f.tmux.Run({"resize-window", "-t", "=orvane-s:=pane2", "-x", "70", "-y", "20"});
  EXPECT_TRUE(WaitFor([&] { return c.Size("pane2") == Size({70, 20}); }));
}

TEST(TmuxControlClient, RestartsWhenTmuxEndsIt) {
  Fixture f;
  ControlOptions o;
  o.restartDelay = std::chrono::milliseconds(50);
  ControlClient c("orvane-s", o);
  ASSERT_TRUE(WaitFor([&] { return c.Pid() > 0 && c.Size("main").has_value(); }));
  // The wait above makes sure the pid is positive. That matters here, since kill with -1 would
  // signal every process the user may signal.
  ASSERT_EQ(kill(c.Pid(), SIGKILL), 0);
  ASSERT_TRUE(WaitFor([&] { return c.Starts() == 2 && c.Pid() > 0; }));
  // The second ending is an orderly one: tmux detaches the client instead of the process dying.
  // Both must lead to a new start.
  f.tmux.Run({"detach-client", "-s", "=orvane-s:"});
  ASSERT_TRUE(WaitFor([&] { return c.Starts() == 3 && c.Pid() > 0; }));
  // Shows that the third client really follows changes and is not merely running.
  f.tmux.Run({"resize-window", "-t", "=orvane-s:=pane2", "-x", "60", "-y", "15"});
  EXPECT_TRUE(WaitFor([&] { return c.Size("pane2") == Size({60, 15}); }));
}

TEST(TmuxControlClient, WithoutTheSessionRetriesAndStopsAtOnce) {
  testsupport::Sandbox sb;
  testsupport::Tmux tmux(sb);
  // Another session keeps the server up, so the client fails for want of its session and not for
  // want of a server.
  tmux.Run({"new-session", "-d", "-s", "other", "sleep 600"});
  ControlOptions o;
  o.restartDelay = std::chrono::milliseconds(20);
  o.maxRestartDelay = std::chrono::milliseconds(40);
  ControlClient c("orvane-gone", o);
  EXPECT_TRUE(WaitFor([&] { return c.Starts() >= 3; }));
  EXPECT_EQ(c.Size("main"), std::nullopt);
  const auto before = std::chrono::steady_clock::now();
  c.Stop();
  // Stop must cut short whatever the client is doing, be it a pending restart or an attempt under
  // way.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
}

}  // namespace
}  // namespace orvane::tmux
