// The orchestrator end to end: the real executable on a pseudo-terminal of
// its own, against a private tmux server, the way an owner runs it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <sstream>

#include "internal/control/control.h"
#include "internal/session/session.h"
#include "internal/util/util.h"
#include "proc/proc.h"
#include "support/peer.h"
#include "support/pty.h"
#include "support/sandbox.h"

namespace orvane::cmd {
namespace {

class Orchestrator : public testing::Test {
 protected:
  void SetUp() override {
    sb_.WriteFile("work/.mcp.json", R"({"mcpServers":{"orvane":{"command":"x"},"other":{"command":"y"}}})");
    // The chat task must not reach out to a real server.
    setenv("DEDEZUDU_SERVER", "127.0.0.1:9", 1);
  }
  void TearDown() override { unsetenv("DEDEZUDU_SERVER"); }

  std::vector<std::string> Env(const std::string& termProgram = "") {
    std::vector<std::string> env = util::FilterEnv(util::FilterEnv(proc::Environ(), "TERM"), "TMUX");
    env = util::FilterEnv(util::FilterEnv(env, "ORVANE_DEBUG"), "TERM_PROGRAM");
    env.push_back("TERM=xterm-256color");
    if (!termProgram.empty()) env.push_back("TERM_PROGRAM=" + termProgram);
    return env;
  }
  std::unique_ptr<testsupport::PtyProcess> Start(const std::string& termProgram = "") {
    auto p = std::make_unique<testsupport::PtyProcess>(std::vector<std::string>{testsupport::OrvaneBinary()},
                                                       Env(termProgram), 120, 40, sb_.Path("work"));
    EXPECT_TRUE(testsupport::WaitFor(
        [&] { return tmux_.Run({"list-clients", "-F", "#{client_session}"}, false) == "orvane-lobby\n"; }, 10000))
        << p->Output();
    return p;
  }
  std::string Option(const char* name) {
    return tmux_.Run({"show-options", "-t", "orvane-lobby", "-v", name});
  }
  std::string Socket() { return sb_.OrvaneHome() + "/control.sock"; }
  bool LobbyExists() { return tmux_.RunStatus({"has-session", "-t", "orvane-lobby"}) == 0; }
  // A session file for pid, written while the orchestrator runs.
  std::string SessionFile(const std::string& id, int64_t pid) {
    types::SessionFile sf;
    sf.StreamID = id;
    sf.PID = pid;
    EXPECT_TRUE(session::WriteSessionFile(sf));
    return *session::SessionFilePath(id);
  }
  void ExpectCleanedUp(const std::string& own, const std::string& other) {
    EXPECT_FALSE(util::FileExists(Socket()));
    EXPECT_FALSE(LobbyExists());
    EXPECT_FALSE(util::FileExists(own));
    EXPECT_TRUE(util::FileExists(other));
    EXPECT_EQ(testsupport::ReadFile(sb_.Path("work/.mcp.json")),
              "{\n  \"mcpServers\": {\n    \"other\": {\n      \"command\": \"y\"\n    }\n  }\n}");
  }

  testsupport::Sandbox sb_;
  testsupport::Tmux tmux_{sb_};
};

TEST_F(Orchestrator, BuildsTheLobbyAndShutsDownWhenItEnds) {
  auto orvane = Start();
  EXPECT_EQ(tmux_.Run({"list-windows", "-t", "orvane-lobby", "-F", "#{window_name}"}), "info\nhelp\n");
  EXPECT_EQ(tmux_.Run({"display-message", "-p", "-t", "orvane-lobby", "#{window_name}"}), "info\n");
  EXPECT_EQ(Option("window-size"), "largest\n");
  EXPECT_EQ(Option("status"), "on\n");
  EXPECT_EQ(Option("status-style"), "bg=#FF6B00,fg=#000000,bold\n");
  EXPECT_EQ(Option("status-left"), " TOLVERN LIVE \n");
  EXPECT_EQ(Option("status-right"), " Ctrl-b d → detach \n");
  EXPECT_EQ(Option("status-justify"), "centre\n");
  std::string f10 = tmux_.Run({"list-keys", "-T", "root", "F10"});
  EXPECT_NE(f10.find(Socket()), std::string::npos) << f10;
  EXPECT_TRUE(util::FileExists(Socket()));
  EXPECT_TRUE(testsupport::WaitFor([&] { return tmux_.Capture("orvane-lobby:info").find("Start Streaming") !=
                                                std::string::npos; }))
      << tmux_.Capture("orvane-lobby:info");
  EXPECT_TRUE(testsupport::WaitFor(
      [&] { return tmux_.Capture("orvane-lobby:help").find("ORVANE_DEBUG") != std::string::npos; }))
      << tmux_.Capture("orvane-lobby:help");

  std::string own = SessionFile("own1", orvane->Pid());
  std::string other = SessionFile("other1", getpid());
  // Killing the lobby ends the attach as a detach would.
  tmux_.Run({"kill-session", "-t", "orvane-lobby"});
  auto st = orvane->Wait(10000);
  ASSERT_TRUE(st.has_value()) << orvane->Output();
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << *st;
  ExpectCleanedUp(own, other);
}

// The owner's terminal program reaches the screens' command lines and the
// lobby's environment literally, quotes and all.
TEST_F(Orchestrator, PassesTermProgramToTheScreens) {
  const std::string tp = "it's \"my\" $TERM";
  auto orvane = Start(tp);
  EXPECT_EQ(tmux_.Run({"show-environment", "-t", "orvane-lobby", "TERM_PROGRAM"}), "TERM_PROGRAM=" + tp + "\n");
#if defined(__linux__)
  // The help screen runs with the value in its environment.
  std::string panePid = tmux_.Run({"display-message", "-p", "-t", "orvane-lobby:help", "#{pane_pid}"});
  EXPECT_TRUE(testsupport::WaitFor([&] {
    std::string pid = panePid.substr(0, panePid.find('\n'));
    std::string pids = pid + " " + testsupport::ReadFile("/proc/" + pid + "/task/" + pid + "/children");
    std::istringstream in(pids);
    for (std::string p; in >> p;) {
      std::string env = testsupport::ReadFile("/proc/" + p + "/environ");
      if (env.find(std::string("TERM_PROGRAM=") + tp + '\0') != std::string::npos &&
          testsupport::ReadFile("/proc/" + p + "/cmdline").find("--help-screen") != std::string::npos)
        return true;
    }
    return false;
  }));
#endif
  EXPECT_TRUE(testsupport::WaitFor([&] { return tmux_.Capture("orvane-lobby:info").find("Start Streaming") !=
                                                std::string::npos; }));
  tmux_.Run({"kill-session", "-t", "orvane-lobby"});
  auto st = orvane->Wait(10000);
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << *st;
}

// The chat task joins the server's chat and hands the viewer count to the
// state machine, which the control socket then reports.
TEST_F(Orchestrator, ChatViewerCountReachesTheStatus) {
  testsupport::Peer server("fake-broadcast.js");
  setenv("DEDEZUDU_SERVER", ("127.0.0.1:" + server.Ready()).c_str(), 1);
  auto orvane = Start();
  std::string line;
  do line = server.ReadLine(8000);
  while (!line.empty() && line.find(R"("ev":"text")") == std::string::npos);
  EXPECT_NE(line.find(R"(\"type\":\"join\",\"username\":\"Broadcaster\",\"streamId\":\"default\")"),
            std::string::npos)
      << line;
  server.WriteLine("TEXT eyJ0eXBlIjoidmlld2VycyIsImNvdW50IjozfQ==");
  EXPECT_TRUE(testsupport::WaitFor([&] {
    auto body = control::ControlHTTPRequest(Socket(), "GET", "/status");
    return body && body->find(R"("viewers":3)") != std::string::npos;
  }));
  kill(orvane->Pid(), SIGTERM);
  EXPECT_TRUE(orvane->Wait(10000).has_value());
}

TEST_F(Orchestrator, SIGTERMCleansUpAndExitsZero) {
  auto orvane = Start();
  std::string own = SessionFile("own2", orvane->Pid());
  std::string other = SessionFile("other2", getpid());
  ASSERT_TRUE(util::FileExists(Socket()));
  kill(orvane->Pid(), SIGTERM);
  auto st = orvane->Wait(10000);
  ASSERT_TRUE(st.has_value()) << orvane->Output();
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << *st;
  ExpectCleanedUp(own, other);
}

// Inside tmux the orchestrator moves the owner's client to the lobby instead
// of attaching a second client, and notices when the lobby is gone.
TEST_F(Orchestrator, InsideTmuxSwitchesTheClient) {
  tmux_.Run({"new-session", "-d", "-s", "outer", "-x", "120", "-y", "40", "-c", sb_.Path("work"), "sleep 600"});
  std::vector<std::string> env = Env();
  auto client = std::make_unique<testsupport::PtyProcess>(std::vector<std::string>{"tmux", "attach", "-t", "outer"},
                                                          env, 120, 40);
  ASSERT_TRUE(testsupport::WaitFor(
      [&] { return tmux_.Run({"list-clients", "-F", "#{client_session}"}, false) == "outer\n"; }));
  tmux_.Run({"new-window", "-t", "outer", "-n", "orv", "-c", sb_.Path("work"), testsupport::OrvaneBinary()});
  ASSERT_TRUE(testsupport::WaitFor(
      [&] { return tmux_.Run({"list-clients", "-F", "#{client_session}"}, false) == "orvane-lobby\n"; }, 10000))
      << tmux_.Run({"list-clients", "-F", "#{client_session}"}, false);
  EXPECT_EQ(tmux_.Run({"list-clients"}).find('\n'), tmux_.Run({"list-clients"}).size() - 1) << "one client only";
  ASSERT_TRUE(util::FileExists(Socket()));
  tmux_.Run({"kill-session", "-t", "orvane-lobby"});
  // The orchestrator polls once a second, then shuts down and its window closes.
  EXPECT_TRUE(testsupport::WaitFor(
      [&] { return tmux_.Run({"list-windows", "-t", "outer", "-F", "#{window_name}"}, false).find("orv") == std::string::npos; },
      10000))
      << tmux_.Run({"list-windows", "-t", "outer", "-F", "#{window_name}"}, false);
  EXPECT_FALSE(util::FileExists(Socket()));
}

}  // namespace
}  // namespace orvane::cmd
