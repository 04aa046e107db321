// The screens in a real tmux pane, run both ways the workspace can run them
// (`orvane fkeybar` and the orvane-fkeybar program beside orvane): what they
// draw (read back with capture-pane), how they answer keys sent with
// send-keys, and that the terminal is usable again after they quit.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include "fake_control.h"
#include "proc/proc.h"
#include "support/sandbox.h"

namespace orvane::fkeybar {
namespace {

std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  std::string l;
  while (std::getline(in, l)) out.push_back(l);
  return out;
}

// The command line that runs a screen, for sh.
std::string program(const std::string& which) {
  const std::string orvane = testsupport::OrvaneBinary();
  if (which == "orvane") return "'" + orvane + "' fkeybar";
  return "'" + orvane.substr(0, orvane.rfind('/') + 1) + which + "'";
}

struct TmuxScreen : ::testing::TestWithParam<std::string> {
  testsupport::Sandbox sb;
  testsupport::Tmux tmux{sb};
  std::string sttyFile;

  // Runs the screen the way the workspace does (the window's command), then
  // records the terminal settings it left behind.
  void start(const std::string& args, int rows) {
    sttyFile = sb.Path("stty.txt");
    std::string cmd = program(GetParam()) + " " + args + "; stty -a > '" + sttyFile + "'; sleep 30";
    tmux.Run({"new-session", "-d", "-s", "t", "-x", "100", "-y", std::to_string(rows), "sh", "-c", cmd});
  }
  std::vector<std::string> screen() { return lines(tmux.Capture("t")); }
  bool waitLine(int row, const std::string& want) {
    return testsupport::WaitFor([&] {
      auto l = screen();
      return static_cast<int>(l.size()) > row && l[static_cast<size_t>(row)] == want;
    });
  }
  void keys(std::initializer_list<std::string> ks) {
    for (const auto& k : ks) tmux.Run({"send-keys", "-t", "t", k});
  }
  // After the screen ended: the shell ran stty in the same terminal.
  void expectTerminalUsable() {
    ASSERT_TRUE(testsupport::WaitFor([&] { return testsupport::ReadFile(sttyFile).find("icanon") != std::string::npos; }));
    std::string stty = testsupport::ReadFile(sttyFile);
    EXPECT_EQ(stty.find("-icanon"), std::string::npos) << stty;
    EXPECT_EQ(stty.find("-echo "), std::string::npos) << stty;
  }
};

TEST_P(TmuxScreen, HelpScreen) {
  start("--help-screen", 60);
  ASSERT_TRUE(waitLine(1, " TOLVERN LIVE  Keyboard Reference")) << tmux.Capture("t");
  auto l = screen();
  EXPECT_EQ(l[4], " Broadcast Controls");
  EXPECT_EQ(l[6], "   F1  Toggle between Info and Workspace");
  EXPECT_EQ(l[12], "   F9   This help screen");
  EXPECT_EQ(l[13], "   F10  Stop broadcasting");
  EXPECT_EQ(l[19], "   ^b [      Scroll mode (use arrows/PgUp/PgDn, q to exit)");
  EXPECT_EQ(l[35], "   Shift+Tab Cycle permission mode");
  // The key row on the second-to-last line; in the lobby (no stream id)
  // there is no broadcast to stop.
  EXPECT_EQ(l[58], " F1 Info  F9 Back");
  // Nothing closes the window but Ctrl-C: F9 and F1 come back to it.
  keys({"x", "Escape", "Enter", "q"});
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(screen(), l);
  keys({"C-c"});
  expectTerminalUsable();
}

TEST_P(TmuxScreen, HelpScreenInAStream) {
  start("--help-screen --stream-id s-1", 60);
  ASSERT_TRUE(waitLine(58, " F1 Info  F9 Back  F10 Stop")) << tmux.Capture("t");
}

TEST_P(TmuxScreen, InfoScreen) {
  std::filesystem::create_directories(sb.OrvaneHome());
  FakeControl server(sb.OrvaneHome() + "/control.sock");
  server.SetStatus(R"({"phase":"menu"})");
  start("--info", 30);
  ASSERT_TRUE(waitLine(1, " REDAVADI ZORUZIVIR UDEZOZ  v0.1.0")) << tmux.Capture("t");
  EXPECT_TRUE(waitLine(4, "  ▸ Start Streaming"));
  // Before a stream only help acts.
  EXPECT_TRUE(waitLine(28, " F9 Help")) << tmux.Capture("t");

  keys({"Down"});
  EXPECT_TRUE(waitLine(7, "  ▸ Resume Session")) << tmux.Capture("t");
  keys({"Down", "Enter"});
  ASSERT_TRUE(waitLine(1, " SETTINGS")) << tmux.Capture("t");
  keys({"Space", "Down", "Space", "q"});  // "q" does nothing here
  EXPECT_TRUE(waitLine(7, "  ▸ [ ] Share project info")) << tmux.Capture("t");
  EXPECT_TRUE(waitLine(4, "    [ ] Share prompts with viewers"));
  keys({"Escape"});
  ASSERT_TRUE(waitLine(1, " REDAVADI ZORUZIVIR UDEZOZ  v0.1.0")) << tmux.Capture("t");
  keys({"Up", "Up", "Enter"});
  ASSERT_TRUE(testsupport::WaitFor([&] { return server.Count("/start-stream") == 1; }));
  for (const auto& r : server.Requests()) {
    if (r.path == "/start-stream") {
      EXPECT_EQ(r.body, R"({"promptSharing":false,"shareProjectInfo":false})");
    }
  }

  // The orchestrator takes it up: the starting page, where only quitting works.
  server.SetStatus(R"({"phase":"starting"})");
  ASSERT_TRUE(waitLine(4, "  Starting broadcast...")) << tmux.Capture("t");
  server.SetStatus(R"({"phase":"live","streamId":"s-abc","viewers":3,"uptime":"1m2s","pinCode":"7","url":"https://h/lives/s-abc"})");
  ASSERT_TRUE(waitLine(4, "  Stream:  s-abc         Viewers: 3")) << tmux.Capture("t");
  EXPECT_TRUE(waitLine(6, "  Secrets: 0 hidden")) << tmux.Capture("t");
  EXPECT_TRUE(waitLine(10, "  █████")) << tmux.Capture("t");
  EXPECT_TRUE(waitLine(28, " F1 Workspace F2 New F3 ◀ F4 ▶ F5 Close F6 Restart F9 Help F10 Stop"))
      << tmux.Capture("t");
  keys({"Escape"});
  // An ESC followed at once by "q" is read as alt+q, as in any terminal: let
  // the lone ESC stand first. While live q keeps the window (F1 comes back
  // to it) and asks nothing; Ctrl-C ends the screen.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  keys({"q"});
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(waitLine(4, "  Stream:  s-abc         Viewers: 3")) << tmux.Capture("t");
  EXPECT_EQ(server.Count("/stop-broadcast"), 0);
  keys({"C-c"});
  expectTerminalUsable();
}

// q in the menu asks the orchestrator to stop, which ends orvane and the
// lobby with the screen; with nobody answering, the screen ends itself.
TEST_P(TmuxScreen, QuitInTheMenu) {
  std::filesystem::create_directories(sb.OrvaneHome());
  FakeControl server(sb.OrvaneHome() + "/control.sock");
  server.SetStatus(R"({"phase":"menu"})");
  start("--info", 30);
  ASSERT_TRUE(waitLine(4, "  ▸ Start Streaming")) << tmux.Capture("t");
  keys({"q"});
  ASSERT_TRUE(testsupport::WaitFor([&] { return server.Count("/stop-broadcast") == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(waitLine(4, "  ▸ Start Streaming")) << "the orchestrator ends it: " << tmux.Capture("t");
  server.Stop();
  keys({"Down", "Down", "Down", "Enter"});
  expectTerminalUsable();
}

TEST_P(TmuxScreen, BarUnderAnAgentWindow) {
  std::filesystem::create_directories(sb.OrvaneHome());
  FakeControl server(sb.OrvaneHome() + "/control.sock");
  server.SetPanes("null");
  start("--stream-id s-1", 2);
  ASSERT_TRUE(waitLine(0, " F1 Info F2 New F3 ◀ F4 ▶ F5 Close (not Main) F6 Restart F9 Help F10 Stop")) << tmux.Capture("t");
  server.SetPanes(R"([{"paneId":"main","name":"Main","active":true},{"paneId":"pane2","name":"Pane 2 with a long name","active":false}])");
  ASSERT_TRUE(waitLine(0, " ▸ Main │ Pane 2 with")) << tmux.Capture("t");
  EXPECT_TRUE(waitLine(1, " F1 Info F2 New F3 ◀ F4 ▶ F5 Close (not Main) F6 Restart F9 Help F10 Stop"));
  // No quit key: "q" changes nothing.
  keys({"q"});
  EXPECT_TRUE(waitLine(0, " ▸ Main │ Pane 2 with"));
  EXPECT_EQ(testsupport::ReadFile(sttyFile), "");
}

TEST_P(TmuxScreen, CrashRestoresTheTerminalAndSaysPanic) {
  std::string err = sb.Path("err.txt"), rc = sb.Path("rc.txt");
  sttyFile = sb.Path("stty.txt");
  std::string cmd = program(GetParam()) + " --help-screen 2> '" + err +
                    "'; echo $? > '" + rc + "'; stty -a > '" + sttyFile + "'; sleep 30";
  tmux.Run({"new-session", "-d", "-s", "t", "-x", "100", "-y", "50", "sh", "-c", cmd});
  ASSERT_TRUE(waitLine(1, " TOLVERN LIVE  Keyboard Reference")) << tmux.Capture("t");
  std::string shell = tmux.Run({"display-message", "-p", "-t", "t", "#{pane_pid}"});
  proc::Options o;
  o.argv = {"pkill", "-SEGV", "-P", shell.substr(0, shell.find('\n'))};
  ASSERT_TRUE(proc::Run(o));
  expectTerminalUsable();
  EXPECT_EQ(testsupport::ReadFile(rc), "1\n");
  EXPECT_EQ(testsupport::ReadFile(err).rfind("\n[fkeybar] PANIC: segmentation violation (SIGSEGV)\n", 0), 0u)
      << testsupport::ReadFile(err);
}

INSTANTIATE_TEST_SUITE_P(Programs, TmuxScreen, ::testing::Values("orvane", "orvane-fkeybar"),
                         [](const auto& info) { return info.param == "orvane" ? "Orvane" : "OwnProgram"; });

}  // namespace
}  // namespace orvane::fkeybar
