// Agent panes: a private tmux server, a fake claude on PATH and the real
// orvane-ttyd (found beside this binary, as orvane finds it once installed).
// The relay that forwards a pane is the orchestrator's, tested with it.
//
// This binary also plays the F-key bar: SpawnFKeyBar runs our own executable
// with "fkeybar", and main() below answers that by printing what it got and
// waiting, instead of running the tests again inside the pane.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "fake_claude.h"
#include "internal/stream/agent.h"
#include "internal/stream/pane.h"
#include "internal/util/shell.h"
#include "internal/util/util.h"
#include "support/sandbox.h"

namespace orvane::stream {
namespace {

namespace fs = std::filesystem;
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

// Stream s1's tmux session orvane-s1 (window info) in a private tmux server
// and a fake claude on PATH.
class PaneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"ORVANE_EXTRA_PLUGINS", "ORVANE_APPEND_SYSTEM_PROMPT", "ORVANE_INITIAL_PROMPT_FILE",
                          "ORVANE_KEYBOARD_PIN", "TOLVERN_SERVER", "TERM_PROGRAM", "TMUX_PANE"})
      env_.Set(v, std::nullopt);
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
    // The pane leaves its ttyd to whoever watches it: here, the test.
    for (int64_t pid : ttyds_) KillTerminalServer(pid);
    fs::current_path(oldCwd_);
  }

  types::PaneInfo Spawn(const std::string& paneId, const std::string& resumeID = "") {
    auto pane = SpawnPane(PaneRequest{"orvane-s1", "s1", paneId, "Pane " + paneId, resumeID, {}});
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
  Sandbox sb_;
  EnvGuard env_;
  std::string out_ = sb_.Path("out");
  std::string bin_;
  std::unique_ptr<Tmux> tmux_;
  std::vector<int64_t> ttyds_;
  fs::path oldCwd_;
};

TEST_F(PaneTest, SpawnsWindowBarAndTtyd) {
  env_.Set("TERM_PROGRAM", "it's \"vs\" $code");
  types::PaneInfo pane = Spawn("main");
  ASSERT_GT(pane.TtydPID, 0);

  EXPECT_EQ(pane.PaneId, "main");
  EXPECT_EQ(pane.Name, "Pane main");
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

  // ttyd listens for the relay the owner starts for the pane; until a client
  // comes, no grouped session is made and nothing else changes.
  EXPECT_TRUE(PortAnswers(pane.TtydPort));
  EXPECT_EQ(tmux_->Run({"list-sessions", "-F", "#{session_name}"}), "orvane-s1\n");
  EXPECT_EQ(tmux_->Run({"list-windows", "-t", "=orvane-s1:", "-F", "#{window_name}"}), "info\nmain\n");
}

TEST_F(PaneTest, ResumesTheGivenConversation) {
  types::PaneInfo pane = Spawn("pane2", "0c0ffee0-aaaa-4bbb-8ccc-123456789abc");
  EXPECT_EQ(pane.ClaudeSessionID, "0c0ffee0-aaaa-4bbb-8ccc-123456789abc");
  EXPECT_EQ(ArgvOf("orvane-s1:pane2.0"),
            (Args{"--dangerously-skip-permissions", "--resume", "0c0ffee0-aaaa-4bbb-8ccc-123456789abc"}));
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
}

TEST_F(PaneTest, WithoutClaudeTheWindowRunsBash) {
  env_.Set("PATH", "/usr/bin:/bin");
  types::PaneInfo pane = Spawn("main");
  EXPECT_TRUE(IsUUIDv4(pane.ClaudeSessionID)) << pane.ClaudeSessionID;
  EXPECT_TRUE(ScreenShows("orvane-s1:main.0", kWelcome)) << tmux_->Capture("orvane-s1:main.0");
  EXPECT_TRUE(WaitFor([&] { return Display("orvane-s1:main.0", "#{pane_current_command}") == "bash"; }));
  EXPECT_TRUE(fs::is_empty(out_));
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
  EXPECT_TRUE(PortAnswers(pane.TtydPort));
}

TEST_F(PaneTest, TtydThatEndsAtOnceFailsThePane) {
  std::string script = sb_.WriteFile("bin/ttyd", "#!/bin/sh\necho 'port in use' >&2\nexit 3\n");
  chmod(script.c_str(), 0755);
  auto pane = SpawnPane(PaneRequest{"orvane-s1", "s1", "main", "Main", "", {}});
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
  EXPECT_EQ(buildPluginFlags(*config::Current()), " --plugin-dir '/a' --plugin-dir '/b'");
  env.Set("ORVANE_EXTRA_PLUGINS", std::nullopt);
  EXPECT_EQ(buildPluginFlags(*config::Current()), "");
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
