// The tmux layer: its targets against a real tmux server, where a name that
// only begins another must never reach it, and the workspace it builds, by
// intent through the recording fake.
#include "internal/tmux/tmux.h"

#include <gtest/gtest.h>

#include "support/sandbox.h"
#include "support/tmux_recorder.h"

namespace orvane::tmux {
namespace {

TEST(Targets, AreExact) {
  EXPECT_EQ(Session("orvane-abc"), "=orvane-abc:");
  EXPECT_EQ(Window("orvane-abc", "pane2"), "=orvane-abc:=pane2");
  EXPECT_EQ(Pane("orvane-abc", "main"), "=orvane-abc:=main.0");
  EXPECT_EQ(StreamSession("abc"), "orvane-abc");
  EXPECT_EQ(TtydSession("orvane-abc", "pane2"), "orvane-abc-ttyd-pane2");
  const std::pair<const char*, bool> agents[] = {{"main", true}, {"pane2", true}, {"pane", false},
                                                 {"pane2x", false}, {"info", false}, {"main:1", false}};
  for (auto [w, want] : agents) EXPECT_EQ(IsAgentWindow(w), want) << w;
}

// With only longer names about, nothing a target names is touched: the
// lobby is not "orvane", pane20 is not pane2, and pane20's session is not
// pane2's.
TEST(Targets, NeverReachALongerName) {
  testsupport::Sandbox sb;
  testsupport::Tmux tmux(sb);
  tmux.Run({"new-session", "-d", "-s", "orvane-lobby", "-n", "info", "sleep 600"});
  tmux.Run({"new-session", "-d", "-s", "orvane-abc", "-n", "main", "sleep 600"});
  tmux.Run({"new-window", "-d", "-t", "orvane-abc", "-n", "pane20", "sleep 600"});
  tmux.Run({"new-session", "-d", "-s", "orvane-abc-ttyd-pane20", "sleep 600"});

  SetOption("orvane", "status-right", "images");
  EXPECT_NE(tmux.Run({"show-options", "-v", "-t", "orvane-lobby", "status-right"}), "images\n");
  KillWindow("orvane-abc", "pane2");
  KillSession(TtydSession("orvane-abc", "pane2"));
  KillSession("orvane");
  EXPECT_EQ(tmux.Run({"list-windows", "-t", "orvane-abc", "-F", "#{window_name}"}), "main\npane20\n");
  EXPECT_EQ(tmux.Run({"list-sessions", "-F", "#{session_name}"}),
            "orvane-abc\norvane-abc-ttyd-pane20\norvane-lobby\n");
  EXPECT_FALSE(HasSession("orvane"));
  EXPECT_TRUE(HasSession("orvane-lobby"));

  // The exact names do reach their own.
  SetOption("orvane-abc", "status-right", "images");
  EXPECT_EQ(tmux.Run({"show-options", "-v", "-t", "orvane-abc", "status-right"}), "images\n");
  SelectWindow("orvane-abc", "pane20");
  EXPECT_EQ(tmux.Run({"display-message", "-p", "-t", "=orvane-abc:", "#{window_name}"}), "pane20\n");
  KillWindow("orvane-abc", "pane20");
  EXPECT_EQ(tmux.Run({"list-windows", "-t", "orvane-abc", "-F", "#{window_name}"}), "main\n");
}

TEST(Workspace, InfoAndHelpWithEnvironmentAndBarThenInfoSelected) {
  testsupport::TmuxRecorder rec;
  Workspace w;
  w.session = "orvane-lobby";
  w.infoCommand = "info-screen";
  w.helpCommand = "help-screen";
  w.environment = {{"TERM_PROGRAM", "vscode"}, {"OTEL_EXPORTER_OTLP_HEADERS", "authorization=Bearer secret"}};
  w.removed = {"ORVANE_DEBUG"};
  w.options = {{"status", "on"}};
  ASSERT_TRUE(NewWorkspace(w));
  // The session is made with its environment; the info screen's command line,
  // which ps shows while it runs, carries no value of it.
  EXPECT_TRUE(rec.DidWith("new-session", {"-s", "orvane-lobby", "-e", "TERM_PROGRAM=vscode", "-e",
                                          "OTEL_EXPORTER_OTLP_HEADERS=authorization=Bearer secret", "-n", "info",
                                          "unset ORVANE_DEBUG; info-screen"}));
  EXPECT_TRUE(rec.DidWith("set-environment", {"-r", "=orvane-lobby:", "ORVANE_DEBUG"}));
  EXPECT_TRUE(rec.DidWith("set-option", {"=orvane-lobby:", "status", "on"}));
  EXPECT_TRUE(rec.DidWith("new-window", {"=orvane-lobby:", "help", "help-screen"}));
  EXPECT_EQ(rec.Targets("select-window"), (std::vector<std::string>{"=orvane-lobby:=info"}));
  // What is removed is removed before the help window starts.
  auto calls = rec.Take();
  auto at = [&](const std::string& verb) {
    return std::find_if(calls.begin(), calls.end(), [&](const auto& c) { return c[0] == verb; }) - calls.begin();
  };
  EXPECT_LT(at("set-environment"), at("new-window"));
}

// A copied table binds the same keys to the same commands, repeat flags and
// keys tmux escapes included; an empty or missing table copies as nothing.
TEST(KeyTables, ACopyHoldsEveryBindingAsTheOriginalDoes) {
  testsupport::Sandbox sb;
  testsupport::Tmux tmux(sb);
  tmux.Run({"new-session", "-d", "-s", "s", "sleep 600"});
  tmux.Run({"bind-key", "-r", "-T", "src", "Up", "select-pane -U"});
  tmux.Run({"bind-key", "-T", "src", "\\;", "display-message \"a;b $HOME #{pane_id}\" ; select-pane -t = "});
  tmux.Run({"bind-key", "-T", "src", "\"", "if-shell -F '#{pane_in_mode}' { send-keys -M } { copy-mode -e }"});
  tmux.Run({"bind-key", "-T", "src", "-r", "C-Left", "resize-pane -L"});
  tmux.Run({"bind-key", "-T", "elsewhere", "x", "kill-server"});
  ASSERT_TRUE(CopyKeyTable("src", "dst"));
  std::string want = tmux.Run({"list-keys", "-T", "src"});
  for (size_t at; (at = want.find("-T src ")) != std::string::npos;) want.replace(at, 7, "-T dst ");
  EXPECT_EQ(tmux.Run({"list-keys", "-T", "dst"}), want);
  EXPECT_NE(tmux.RunStatus({"list-keys", "-T", "dst", "x"}), 0) << "another table's key stays there";

  EXPECT_TRUE(CopyKeyTable("nothing-here", "dst2"));
  EXPECT_NE(tmux.RunStatus({"list-keys", "-T", "dst2"}), 0);
  RemoveKeyTable("dst");
  EXPECT_NE(tmux.RunStatus({"list-keys", "-T", "dst"}), 0);
  EXPECT_EQ(tmux.RunStatus({"list-keys", "-T", "src", "Up"}), 0);
}

// A tmux server started earlier, from another shell, holds an environment of
// its own: both screens of a new workspace (the info screen, which starts
// with the session, and the help screen) see the workspace's, with what it
// removes gone, values quoted or not.
TEST(Workspace, ItsScreensSeeItsEnvironmentNotTheServers) {
  testsupport::Sandbox sb;
  testsupport::Tmux tmux(sb);
  tmux.Run({"new-session", "-d", "-s", "earlier", "sleep 600"});
  for (const auto& [name, value] : {std::pair{"ORVANE_HOME", "/elsewhere"}, {"ORVANE_DEBUG", "1"}, {"KEPT", "k"}})
    tmux.Run({"set-environment", "-g", name, value});
  Workspace w;
  w.session = "orvane-lobby";
  const std::string dump = "for v in ORVANE_HOME ORVANE_DEBUG ODD KEPT; do printf '%s=%s;' \"$v\" \"$(printenv $v || echo -)\"; done > ";
  w.infoCommand = dump + sb.Path("info.env") + "; sleep 600";
  w.helpCommand = dump + sb.Path("help.env") + "; sleep 600";
  w.environment = {{"ORVANE_HOME", sb.Home()}, {"ODD", "it's \"$x\" `y`"}};
  w.removed = {"ORVANE_DEBUG"};
  ASSERT_TRUE(NewWorkspace(w));
  const std::string want = "ORVANE_HOME=" + sb.Home() + ";ORVANE_DEBUG=-;ODD=it's \"$x\" `y`;KEPT=k;";
  for (const char* file : {"info.env", "help.env"}) {
    EXPECT_TRUE(testsupport::WaitFor([&] { return testsupport::ReadFile(sb.Path(file)) == want; }))
        << file << ": " << testsupport::ReadFile(sb.Path(file));
  }
  EXPECT_EQ(tmux.Run({"show-environment", "-t", "orvane-lobby", "ORVANE_DEBUG"}), "-ORVANE_DEBUG\n");
}

}  // namespace
}  // namespace orvane::tmux
