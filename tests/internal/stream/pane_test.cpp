// Agent panes end to end: a private tmux server, a fake claude on PATH, the
// real orvane-ttyd (found beside this binary, as orvane finds it once
// installed) and a fake broadcast server that records what the relay sends.
//
// This binary also plays the F-key bar: SpawnFKeyBar runs our own executable
// with "fkeybar", and main() below answers that by printing what it got and
// waiting, instead of running the tests again inside the pane.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "../broadcast/fake_server.h"
#include "fake_claude.h"
#include "internal/stream/agent.h"
#include "internal/stream/pane.h"
#include "internal/util/shell.h"
#include "internal/util/util.h"
#include "support/sandbox.h"

namespace orvane::stream {
namespace {

namespace fs = std::filesystem;
using broadcast::testing::FakeServer;
using testing::EnvGuard;
using testing::ReadArgv;
using testing::WriteFakeClaude;
using testsupport::Sandbox;
using testsupport::Tmux;
using testsupport::WaitFor;
using Args = std::vector<std::string>;

const char* const kWelcome = "Welcome to Tolvern Live! Claude Code not found - using bash.";

bool IsUUIDv4(const std::string& s) {
  static const std::regex re("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  return std::regex_match(s, re);
}

bool PortAnswers(int64_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// Stream s1's tmux session orvane-s1 (window info) in a private tmux server,
// a fake server the status names, and a fake claude on PATH.
class PaneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The relay reads the terminal size of standard input; keep the test's
    // own terminal (if any) out of it.
    int null = open("/dev/null", O_RDONLY);
    savedStdin_ = dup(0);
    dup2(null, 0);
    close(null);
    for (const char* v : {"ORVANE_EXTRA_PLUGINS", "ORVANE_APPEND_SYSTEM_PROMPT", "ORVANE_INITIAL_PROMPT_FILE",
                          "ORVANE_KEYBOARD_PIN", "TOLVERN_SERVER", "TERM_PROGRAM", "TMUX_PANE"})
      env_.Set(v, std::nullopt);
    env_.Set("DEDEZUDU_SERVER", server_.Host());
    fs::create_directories(out_);
    bin_ = fs::path(WriteFakeClaude(sb_, "bin", out_)).parent_path();
    const char* path = std::getenv("PATH");
    env_.Set("PATH", bin_ + ":" + (path ? path : "/usr/bin:/bin"));
    oldCwd_ = fs::current_path();
    fs::current_path(sb_.Root());
    tmux_ = std::make_unique<Tmux>(sb_);
    tmux_->Run({"new-session", "-d", "-s", "orvane-s1", "-n", "info", "-x", "120", "-y", "30", "cat"});
  }
  void TearDown() override {
    for (int64_t pid : ttyds_) kill(static_cast<pid_t>(pid), SIGKILL);
    // Each relay ends once its ttyd is gone; none may outlive the status.
    EXPECT_TRUE(WaitPaneRelaysEnded(std::chrono::seconds(20)));
    fs::current_path(oldCwd_);
    dup2(savedStdin_, 0);
    close(savedStdin_);
  }

  // The link a state machine gives a pane's relay: the server to use, and a
  // report of each connection and of the session's current window, recorded
  // here.
  broadcast::RelayLink Link() {
    broadcast::RelayLink link;
    link.serverHost = [host = server_.Host()] { return host; };
    link.connected = [this](types::ConnHandlePtr conn, const std::string& host) {
      std::lock_guard<std::mutex> lk(reportsMu_);
      reports_.push_back({std::move(conn), host});
    };
    link.currentWindow = [this](const std::string& window) {
      std::lock_guard<std::mutex> lk(reportsMu_);
      windows_.push_back(window);
    };
    return link;
  }
  std::vector<types::ChatConnectedMsg> Reports() {
    std::lock_guard<std::mutex> lk(reportsMu_);
    return reports_;
  }
  std::vector<std::string> WindowReports() {
    std::lock_guard<std::mutex> lk(reportsMu_);
    return windows_;
  }
  bool LastWindowReport(const std::string& window) {
    return WaitFor([&] { auto w = WindowReports(); return !w.empty() && w.back() == window; });
  }
  types::PaneInfo Spawn(const std::string& paneId, bool withLink = true, const std::string& resumeID = "") {
    auto pane = SpawnPane(PaneRequest{"orvane-s1", "s1", paneId, "Pane " + paneId, resumeID,
                                      withLink ? Link() : broadcast::RelayLink{}});
    EXPECT_TRUE(pane) << (pane ? "" : pane.error().message);
    if (!pane) return {};
    ttyds_.push_back(pane->TtydPID);
    return *pane;
  }
  std::string Display(const std::string& target, const std::string& format) {
    return testing::Display(*tmux_, target, format);
  }
  std::optional<Args> ArgvOf(const std::string& target) { return testing::ArgvOf(*tmux_, out_, target); }
  bool ScreenShows(const std::string& target, const std::string& text) {
    return WaitFor([&] { return tmux_->Capture(target).find(text) != std::string::npos; });
  }
  // All terminal output the server got after its n-th connection (1-based).
  std::string OutputAfterConnect(size_t n) {
    std::string out;
    size_t connects = 0;
    for (const auto& e : server_.Events()) {
      if (e.value("ev", "") == "connect") ++connects;
      else if (connects >= n && e.value("ev", "") == "binary") out += testsupport::Unb64(e.value("b64", ""));
    }
    return out;
  }
  bool ServerSees(size_t connect, const std::string& text) {
    return WaitFor([&] { return OutputAfterConnect(connect).find(text) != std::string::npos; }, 10000);
  }

  Sandbox sb_;
  EnvGuard env_;
  FakeServer server_;
  std::string out_ = sb_.Path("out");
  std::string bin_;
  std::unique_ptr<Tmux> tmux_;
  std::mutex reportsMu_;  // guards reports_
  std::vector<types::ChatConnectedMsg> reports_;  // a connection and its host each
  std::vector<std::string> windows_;              // the current windows reported
  std::vector<int64_t> ttyds_;
  fs::path oldCwd_;
  int savedStdin_ = -1;
};

TEST_F(PaneTest, SpawnsWindowBarTtydAndRelay) {
  env_.Set("TERM_PROGRAM", "it's \"vs\" $code");
  types::PaneInfo pane = Spawn("main");
  ASSERT_GT(pane.TtydPID, 0);

  EXPECT_EQ(pane.PaneId, "main");
  EXPECT_EQ(pane.Name, "Pane main");
  EXPECT_EQ(pane.TmuxWindow, "main");
  EXPECT_TRUE(pane.Active);
  EXPECT_TRUE(pane.MetaCh && pane.Done);
  EXPECT_TRUE(IsUUIDv4(pane.ClaudeSessionID)) << pane.ClaudeSessionID;
  EXPECT_EQ(ArgvOf("orvane-s1:main.0"), (Args{"--dangerously-skip-permissions", "--session-id", pane.ClaudeSessionID}));

  // The bar: a second pane two lines high below the agent, which keeps the focus.
  EXPECT_EQ(tmux_->Run({"list-panes", "-t", "orvane-s1:main", "-F", "#{pane_index} #{pane_height} #{pane_active}"}),
            "0 27 1\n1 2 0\n");

  // With its history and wrapped lines joined, in case the line scrolled.
  const Args barScreen{"capture-pane", "-p", "-J", "-S", "-", "-t", "orvane-s1:main.1"};
  EXPECT_TRUE(WaitFor([&] {
    return tmux_->Run(barScreen).find("FAKE FKEYBAR TERM_PROGRAM=it's \"vs\" $code ARGS fkeybar --stream-id s1") !=
           std::string::npos;
  })) << tmux_->Run(barScreen);

  // ttyd, and the relay that is its client, forwarding the pane to the server.
  EXPECT_TRUE(PortAnswers(pane.TtydPort));
  ASSERT_TRUE(server_.WaitCount("connect", 1, 10000));
  EXPECT_EQ(server_.Of("connect")[0].value("url", ""), "/api/lives/broadcast/ws?streamId=s1&paneId=main");
  // The relay reported its connection, whose handle ends it.
  ASSERT_TRUE(WaitFor([&] { return Reports().size() == 1; }));
  EXPECT_EQ(Reports()[0].Host, server_.Host());
  EXPECT_TRUE(ServerSees(1, "FAKE CLAUDE READY")) << OutputAfterConnect(1);
  tmux_->Run({"send-keys", "-t", "orvane-s1:main.0", "typed-by-the-owner-42", "Enter"});
  EXPECT_TRUE(ServerSees(1, "typed-by-the-owner-42"));
  ASSERT_TRUE(pane.MetaCh->TryPush(R"({"type":"probe"})"));
  EXPECT_TRUE(WaitFor([&] {
    for (const auto& e : server_.Of("text"))
      if (e.value("data", "") == R"({"type":"probe"})") return true;
    return false;
  }));

  // ttyd's client sits in the group session, on the agent window.
  EXPECT_EQ(Display("=orvane-s1-ttyd-main:", "#{window_name}"), "main");
}

// The relays' watch on the stream's session tells the link each window the
// owner moves to, however they move (here tmux's own select-window).
TEST_F(PaneTest, TheSessionsCurrentWindowReachesTheLink) {
  Spawn("main");
  EXPECT_TRUE(LastWindowReport("main")) << ::testing::PrintToString(WindowReports());
  tmux_->Run({"select-window", "-t", "=orvane-s1:=info"});
  EXPECT_TRUE(LastWindowReport("info")) << ::testing::PrintToString(WindowReports());
  // A second pane's relay shares that watch.
  Spawn("pane2");
  EXPECT_TRUE(LastWindowReport("pane2")) << ::testing::PrintToString(WindowReports());
  tmux_->Run({"select-window", "-t", "=orvane-s1:=main"});
  EXPECT_TRUE(LastWindowReport("main"));
  // Told after every read of the session, so the same window may come again.
  auto told = WindowReports();
  told.erase(std::unique(told.begin(), told.end()), told.end());
  EXPECT_EQ(told, (std::vector<std::string>{"main", "info", "pane2", "main"}));
}

TEST_F(PaneTest, ReconnectingRelayReusesTheGroupSession) {
  types::PaneInfo pane = Spawn("main");
  ASSERT_TRUE(server_.WaitCount("connect", 1, 10000));
  ASSERT_TRUE(ServerSees(1, "FAKE CLAUDE READY"));

  // The server drops the relay; its next session runs ttyd's attach line
  // again while the group session from the first one still exists.
  server_.Command("END");
  ASSERT_TRUE(server_.WaitCount("connect", 2, 15000));
  tmux_->Run({"send-keys", "-t", "orvane-s1:main.0", "after-reconnect-7", "Enter"});
  EXPECT_TRUE(ServerSees(2, "after-reconnect-7")) << OutputAfterConnect(2);
  EXPECT_EQ(tmux_->Run({"list-sessions", "-F", "#{session_name}"}), "orvane-s1\norvane-s1-ttyd-main\n");
  EXPECT_EQ(Display("=orvane-s1-ttyd-main:", "#{window_name}"), "main");
}

TEST_F(PaneTest, ResumesTheGivenConversation) {
  types::PaneInfo pane = Spawn("pane2", true, "0c0ffee0-aaaa-4bbb-8ccc-123456789abc");
  EXPECT_EQ(pane.ClaudeSessionID, "0c0ffee0-aaaa-4bbb-8ccc-123456789abc");
  EXPECT_EQ(ArgvOf("orvane-s1:pane2.0"),
            (Args{"--dangerously-skip-permissions", "--resume", "0c0ffee0-aaaa-4bbb-8ccc-123456789abc"}));
  ASSERT_TRUE(server_.WaitCount("connect", 1, 10000));
  EXPECT_EQ(server_.Of("connect")[0].value("url", ""), "/api/lives/broadcast/ws?streamId=s1&paneId=pane2");
}

// A stand-in agent that refuses to start (as Claude Code does as root) and
// exits with status 3: the window stays with its last output and a line
// saying so and how to restart it, for the owner and for the viewers.
TEST_F(PaneTest, AnAgentThatExitsLeavesItsPaneWithItsStatus) {
  sb_.WriteFile("bin/claude", "#!/bin/sh\necho 'cannot be used with root/sudo privileges'\nexit 3\n");
  types::PaneInfo pane = Spawn("main");
  const std::string line = "Claude Code exited with status 3. Press F6 to restart it.";
  EXPECT_TRUE(ScreenShows("orvane-s1:main.0", "cannot be used with root/sudo privileges\n\n" + line + "\n"))
      << tmux_->Capture("orvane-s1:main.0");
  EXPECT_EQ(tmux_->Run({"list-panes", "-t", "orvane-s1:main", "-F", "#{pane_index}"}), "0\n1\n") << "with its bar";
  ASSERT_TRUE(server_.WaitCount("connect", 1, 10000));
  EXPECT_TRUE(ServerSees(1, line)) << OutputAfterConnect(1);
}

TEST_F(PaneTest, WithoutClaudeTheWindowRunsBash) {
  env_.Set("PATH", "/usr/bin:/bin");
  types::PaneInfo pane = Spawn("main");
  EXPECT_TRUE(IsUUIDv4(pane.ClaudeSessionID)) << pane.ClaudeSessionID;
  EXPECT_TRUE(ScreenShows("orvane-s1:main.0", kWelcome)) << tmux_->Capture("orvane-s1:main.0");
  EXPECT_TRUE(WaitFor([&] { return Display("orvane-s1:main.0", "#{pane_current_command}") == "bash"; }));
  EXPECT_TRUE(fs::is_empty(out_));
}

TEST_F(PaneTest, WithoutALinkTheRelayUsesTheServerFromTheEnvironment) {
  types::PaneInfo pane = Spawn("main", false);
  EXPECT_TRUE(IsUUIDv4(pane.ClaudeSessionID));
  EXPECT_EQ(tmux_->Run({"list-panes", "-t", "orvane-s1:main", "-F", "#{pane_index}"}), "0\n1\n");
  ASSERT_TRUE(server_.WaitCount("connect", 1, 10000));
  EXPECT_TRUE(ServerSees(1, "FAKE CLAUDE READY"));
}

TEST_F(PaneTest, TtydFromPathGetsLoopbackAndNoTmuxVariable) {
  // A ttyd on PATH that records how it was started, then serves as orvane-ttyd.
  const std::string ours = fs::path(*util::ExecutablePath()).parent_path() / "orvane-ttyd";
  const std::string q = util::ShellQuote(out_);
  std::string script = sb_.WriteFile("bin/ttyd", "#!/bin/sh\nprintf '%s\\0' \"$@\" > " + q + "/ttyd-argv\nenv > " + q +
                                                     "/ttyd-env\nexec " + util::ShellQuote(ours) + " \"$@\"\n");
  chmod(script.c_str(), 0755);
  // As when orvane itself runs inside tmux (same server, so nothing else changes).
  env_.Set("TMUX", tmux_->Socket() + ",1,0");

  types::PaneInfo pane = Spawn("main");
  auto argv = ReadArgv(out_ + "/ttyd-argv");
  ASSERT_TRUE(argv);
  ASSERT_EQ(argv->size(), 7u);
  EXPECT_EQ(Args(argv->begin(), argv->begin() + 6),
            (Args{"--port", std::to_string(pane.TtydPort), "--interface", "127.0.0.1", "bash", "-c"}));
  EXPECT_NE((*argv)[6].find("tmux attach -f ignore-size -t '=orvane-s1-ttyd-main'"), std::string::npos) << (*argv)[6];
  const std::string env = "\n" + testsupport::ReadFile(out_ + "/ttyd-env");
  EXPECT_EQ(env.find("\nTMUX="), std::string::npos);
  EXPECT_NE(env.find("\nTMUX_TMPDIR="), std::string::npos);
  ASSERT_TRUE(server_.WaitCount("connect", 1, 10000));
  EXPECT_TRUE(ServerSees(1, "FAKE CLAUDE READY"));
}

TEST_F(PaneTest, KillingTtydEndsTheRelayAndLeavesThePidUnreaped) {
  types::PaneInfo pane = Spawn("main");
  ASSERT_TRUE(server_.WaitCount("connect", 1, 10000));
  ttyds_.clear();
  ASSERT_EQ(kill(static_cast<pid_t>(pane.TtydPID), SIGKILL), 0);
  EXPECT_TRUE(WaitPaneRelaysEnded(std::chrono::seconds(20)));
  EXPECT_TRUE(server_.WaitCount("close", 1));
  // Still ours to reap: a later kill by this pid cannot reach another process.
  int st = 0;
  EXPECT_EQ(waitpid(static_cast<pid_t>(pane.TtydPID), &st, WNOHANG), pane.TtydPID);
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
}

TEST_F(PaneTest, TtydThatEndsAtOnceFailsThePane) {
  std::string script = sb_.WriteFile("bin/ttyd", "#!/bin/sh\necho 'port in use' >&2\nexit 3\n");
  chmod(script.c_str(), 0755);
  auto pane = SpawnPane(PaneRequest{"orvane-s1", "s1", "main", "Main", "", Link()});
  ASSERT_FALSE(pane);
  EXPECT_EQ(pane.error().message, "failed to start ttyd for pane main: ttyd exited with status 3");
}

// A terminal server killed outright cannot end its commands, and one of them
// may be creating the pane's grouped session just as the stop kills it; so
// the server is asked to end first and waited for, and killed only when it
// does not.
TEST(EndTerminalServer, AsksFirstAndWaitsForTheExit) {
  Sandbox sb;
  struct Row {
    const char* name;
    const char* onTerm;  // the server's answer to SIGTERM
    int signal;          // how it ends
  };
  for (const Row& row : {Row{"ends when asked", "echo TERM >> \"$SIGNALS\"; sleep 0.3; exit 0", 0},
                         Row{"ignores the request", "echo TERM >> \"$SIGNALS\"", SIGKILL}}) {
    SCOPED_TRACE(row.name);
    const std::string signals = sb.Path("signals");
    std::filesystem::remove(signals);
    const std::string script = "SIGNALS=" + signals + "; trap '" + row.onTerm + "' TERM; echo up > " +
                               sb.Path("up") + "; while :; do sleep 0.05; done";
    std::filesystem::remove(sb.Path("up"));
    pid_t pid = fork();
    if (pid == 0) {
      execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(sb.Path("up")); }));
    EndTerminalServer(pid, std::chrono::milliseconds(500));
    // Exited, and left for the caller to reap.
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, WNOHANG), pid);
    EXPECT_EQ(testsupport::ReadFile(signals), "TERM\n");
    if (row.signal == 0) {
      EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    } else {
      EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == row.signal);
    }
  }
}

TEST(PluginFlags, WithoutBuiltInDirectoryOnlyTheExtraOnes) {
  EnvGuard env;
  env.Set("ORVANE_EXTRA_PLUGINS", " /a : ::  /b  ");
  EXPECT_EQ(buildPluginFlags(), " --plugin-dir '/a' --plugin-dir '/b'");
  env.Set("ORVANE_EXTRA_PLUGINS", std::nullopt);
  EXPECT_EQ(buildPluginFlags(), "");
}

}  // namespace
}  // namespace orvane::stream

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "fkeybar") == 0) {
    const char* tp = std::getenv("TERM_PROGRAM");
    std::printf("FAKE FKEYBAR TERM_PROGRAM=%s ARGS", tp ? tp : "");
    for (int i = 1; i < argc; ++i) std::printf(" %s", argv[i]);
    std::printf("\n");
    std::fflush(stdout);
    for (;;) pause();
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
