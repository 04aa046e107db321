// Claude Code's command line and its restart. Every line is run by a real
// `sh -c` (directly, or by tmux in a private server) with a fake claude that
// records its arguments, so what is checked is what Claude Code would get.
// This binary sits beside a claude-plugin directory of its own, so the
// built-in plug-in directory is always found.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fake_claude.h"
#include "internal/stream/agent.h"
#include "internal/util/util.h"
#include "internal/telemetry/telemetry.h"
#include "internal/tmux/tmux.h"
#include "internal/util/shell.h"
#include "proc/proc.h"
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

const std::string kSid = "3f2a9c1e-7b4d-4e8a-9c2f-1a2b3c4d5e6f";
const std::string kSystemPrompt = "You're on air: say \"hi\" to $USER `whoami` \\n\n  next line\n";
const std::string kPromptFile = "prompts/it's the first prompt $1.txt";
const std::string kPromptText = "Fix the \"bug\" in $PATH, it's `urgent`\nsecond line\n\n";
const std::string kPromptArg = "Fix the \"bug\" in $PATH, it's `urgent`\nsecond line";  // $(...) drops trailing newlines

Args Concat(std::initializer_list<Args> parts) {
  Args out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// What every command starts with in this binary: the flag and the built-in plug-in directory.
Args Base() { return {"--dangerously-skip-permissions", "--plugin-dir", telemetry::PluginDir()}; }

// A sandbox in a directory outside any git work tree, with the ORVANE_*
// settings unset and a fake claude whose path holds blanks, quotes and "$".
class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"ORVANE_EXTRA_PLUGINS", "ORVANE_APPEND_SYSTEM_PROMPT", "ORVANE_INITIAL_PROMPT_FILE",
                          "TMUX_PANE", "ORVANE_DEBUG"})
      env_.Set(v, std::nullopt);
    fs::create_directories(out_);
    claude_ = WriteFakeClaude(sb_, "bin dir 'q' $x", out_);
    oldCwd_ = fs::current_path();
    fs::current_path(sb_.Root());
  }
  void TearDown() override { fs::current_path(oldCwd_); }

  // Runs line with sh -c and returns what the fake claude was given.
  std::optional<Args> RunLine(const std::string& line) {
    fs::remove(out_ + "/argv-");
    proc::Options o;
    o.argv = {"sh", "-c", line};
    auto r = proc::Run(o);
    EXPECT_TRUE(r && r->Ok()) << line << "\n" << (r ? r->err : r.error().message);
    return ReadArgv(out_ + "/argv-");
  }

  Sandbox sb_;
  EnvGuard env_;
  std::string out_ = sb_.Path("out");
  std::string claude_;
  fs::path oldCwd_;
};

TEST_F(AgentTest, CommandLinesReachClaudeAsBuilt) {
  ASSERT_FALSE(telemetry::PluginDir().empty());
  const std::string promptPath = sb_.WriteFile(kPromptFile, kPromptText);
  struct Case {
    const char* name;
    std::optional<std::string> extra, system, promptFile;
    bool resume;
    std::string sid;
    Args want;
  } cases[] = {
      {"new conversation", {}, {}, {}, false, kSid, Concat({Base(), {"--session-id", kSid}})},
      {"empty session id adds nothing", {}, {}, {}, false, "", Base()},
      {"resume", {}, {}, {}, true, kSid, Concat({Base(), {"--resume", kSid}})},
      {"extra plug-ins with blanks and empty entries", " /a : ::  /b dir  :", {}, {}, false, kSid,
       Concat({Base(), {"--plugin-dir", "/a", "--plugin-dir", "/b dir", "--session-id", kSid}})},
      {"everything, new", "/a:/b", kSystemPrompt, promptPath, false, kSid,
       Concat({Base(),
               {"--plugin-dir", "/a", "--plugin-dir", "/b", "--append-system-prompt", kSystemPrompt, kPromptArg,
                "--session-id", kSid}})},
      {"everything, resumed: no first prompt", "/a:/b", kSystemPrompt, promptPath, true, kSid,
       Concat({Base(),
               {"--plugin-dir", "/a", "--plugin-dir", "/b", "--append-system-prompt", kSystemPrompt, "--resume",
                kSid}})},
      {"empty session id ends with the first prompt", {}, {}, promptPath, false, "",
       Concat({Base(), {kPromptArg}})},
      {"missing prompt file gives an empty prompt", {}, {}, sb_.Path("no such file"), false, kSid,
       Concat({Base(), {"", "--session-id", kSid}})},
      {"session id with a quote stays one word", {}, {}, {}, true, "a'b c", Concat({Base(), {"--resume", "a'b c"}})},
  };
  for (const auto& c : cases) {
    EnvGuard env;
    env.Set("ORVANE_EXTRA_PLUGINS", c.extra);
    env.Set("ORVANE_APPEND_SYSTEM_PROMPT", c.system);
    env.Set("ORVANE_INITIAL_PROMPT_FILE", c.promptFile);
    std::string line = c.resume ? buildClaudeResumeCommand(*config::Current(), claude_, c.sid) : buildClaudeCommand(*config::Current(), claude_, c.sid);
    EXPECT_EQ(RunLine(line), c.want) << c.name << "\n" << line;
  }
}

TEST_F(AgentTest, PiecesAreEmptyOrBeginWithABlank) {
  EXPECT_EQ(buildAppendSystemPromptFlag(*config::Current()), "");
  EXPECT_EQ(buildInitialPromptArg(*config::Current()), "");
  EXPECT_EQ(buildPluginFlags(*config::Current()), " --plugin-dir " + util::ShellQuote(telemetry::PluginDir()));
  EXPECT_EQ(buildClaudeCommand(*config::Current(), claude_, ""),
            util::ShellQuote(claude_) + " --dangerously-skip-permissions" + buildPluginFlags(*config::Current()));

  env_.Set("ORVANE_EXTRA_PLUGINS", " : ");
  env_.Set("ORVANE_APPEND_SYSTEM_PROMPT", "x");
  env_.Set("ORVANE_INITIAL_PROMPT_FILE", "/p");
  EXPECT_EQ(buildPluginFlags(*config::Current()), " --plugin-dir " + util::ShellQuote(telemetry::PluginDir()));
  EXPECT_EQ(buildAppendSystemPromptFlag(*config::Current()), " --append-system-prompt 'x'");
  EXPECT_EQ(buildInitialPromptArg(*config::Current()), " \"$(cat '/p')\"");
}

TEST_F(AgentTest, WorkdirPrefixIsTheGitTopLevel) {
  EXPECT_EQ(workdirPrefix(), "") << "outside a git work tree";

  const std::string top = sb_.Path("repo 'x' $y");
  fs::create_directories(top + "/sub");
  proc::Options init;
  init.argv = {"git", "init", "-q", top};
  auto r = proc::Run(init);
  ASSERT_TRUE(r && r->Ok());
  fs::current_path(top + "/sub");

  std::string prefix = workdirPrefix();
  EXPECT_EQ(prefix, "cd " + util::ShellQuote(fs::canonical(top).string()) + " && ");
  proc::Options o;
  o.argv = {"sh", "-c", prefix + "pwd"};
  o.dir = "/";
  auto pwd = proc::Capture(o);
  ASSERT_TRUE(pwd) << pwd.error().message;
  EXPECT_EQ(*pwd, fs::canonical(top).string());
}

// Restarts in a private tmux server: session orvane-s1 with windows main and
// pane2, each running cat; the fake claude is on PATH.
class RestartTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    bin_ = fs::path(WriteFakeClaude(sb_, "bin", out_)).parent_path();
    const char* path = std::getenv("PATH");
    env_.Set("PATH", bin_ + ":" + (path ? path : "/usr/bin:/bin"));
    tmux_ = std::make_unique<Tmux>(sb_);
    tmux_->Run({"new-session", "-d", "-s", "orvane-s1", "-n", "main", "cat"});
    tmux_->Run({"new-window", "-d", "-t", "orvane-s1", "-n", "pane2", "cat"});
  }

  std::string Display(const std::string& target, const std::string& format) {
    return testing::Display(*tmux_, target, format);
  }
  std::optional<Args> ArgvOf(const std::string& target) { return testing::ArgvOf(*tmux_, out_, target); }

  std::string bin_;
  std::unique_ptr<Tmux> tmux_;
};

// Claude Code keeps a conversation once it has begun, in its project's
// directory; only such a conversation can be resumed.
void KeepConversation(const Sandbox& sb, const std::string& id) {
  sb.WriteFile(sb.Home() + "/.claude/projects/-some-project/" + id + ".jsonl", "{}\n");
}

TEST_F(RestartTest, RespawnsTheAgentPaneFreshOrResumed) {
  const std::string promptPath = sb_.WriteFile(kPromptFile, kPromptText);
  env_.Set("ORVANE_INITIAL_PROMPT_FILE", promptPath);
  const std::string kept = "0c0ffee0-aaaa-4bbb-8ccc-123456789abc";
  KeepConversation(sb_, kept);
  struct Case {
    const char* name;
    bool resume;
    std::string sid;
    Args paneIds;
    std::string target;
    Args want;
  } cases[] = {
      {"fresh reuses the session id", false, kSid, {}, "orvane-s1:main.0",
       Concat({Base(), {kPromptArg, "--session-id", kSid}})},
      {"resume", true, kept, {"main"}, "orvane-s1:main.0", Concat({Base(), {"--resume", kept}})},
      // An agent that ended before its first message (refused to start, or
      // could not reach its service) left nothing to resume.
      {"resume of a conversation never kept starts it under its id", true, kSid, {"main"}, "orvane-s1:main.0",
       Concat({Base(), {kPromptArg, "--session-id", kSid}})},
      {"resume without an id starts anew", true, "", {""}, "orvane-s1:main.0", Concat({Base(), {kPromptArg}})},
      {"only the first pane id counts", false, kSid, {"pane2", "main"}, "orvane-s1:pane2.0",
       Concat({Base(), {kPromptArg, "--session-id", kSid}})},
  };
  for (const auto& c : cases) {
    for (const auto& e : fs::directory_iterator(out_)) fs::remove(e.path());
    auto st = DoRestartClaude(*config::Current(), "orvane-s1", c.resume, c.sid, c.paneIds);
    ASSERT_TRUE(st) << c.name << ": " << st.error().message;
    EXPECT_EQ(ArgvOf(c.target), c.want) << c.name;
    EXPECT_TRUE(WaitFor([&] { return tmux_->Capture(c.target).find("FAKE CLAUDE READY") != std::string::npos; }))
        << c.name;
    // The other window's pane was left alone.
    const std::string other = c.target == "orvane-s1:main.0" ? "orvane-s1:pane2.0" : "orvane-s1:main.0";
    EXPECT_FALSE(fs::exists(out_ + "/argv-" + Display(other, "#{pane_id}").substr(1))) << c.name;
  }
}

TEST_F(RestartTest, StartsInTheGitTopLevel) {
  const std::string top = sb_.Path("work tree");
  fs::create_directories(top + "/deep");
  proc::Options init;
  init.argv = {"git", "init", "-q", top};
  ASSERT_TRUE(proc::Run(init));
  fs::current_path(top + "/deep");
  ASSERT_TRUE(DoRestartClaude(*config::Current(), "orvane-s1", false, kSid, {"main"}));
  ASSERT_TRUE(ArgvOf("orvane-s1:main.0"));  // written after the working directory
  const std::string n = Display("orvane-s1:main.0", "#{pane_id}").substr(1);
  EXPECT_EQ(testsupport::ReadFile(out_ + "/cwd-" + n), fs::canonical(top).string() + "\n");
}

TEST_F(RestartTest, FailuresLeaveThePaneAlone) {
  const std::string mainPid = Display("orvane-s1:main.0", "#{pane_pid}");
  struct Case {
    const char* name;
    std::string path;  // PATH during the restart
    std::string session;
    Args paneIds;
    std::string wantPrefix;
  } cases[] = {
      {"claude not on PATH", "/usr/bin:/bin", "orvane-s1", {}, "claude not found: "},
      {"no such window", bin_ + ":/usr/bin:/bin", "orvane-s1", {"pane7"}, "respawn-pane failed: "},
      {"no such session", bin_ + ":/usr/bin:/bin", "orvane-zz", {}, "respawn-pane failed: "},
  };
  for (const auto& c : cases) {
    EnvGuard env;
    env.Set("PATH", c.path);
    auto st = DoRestartClaude(*config::Current(), c.session, false, kSid, c.paneIds);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message.rfind(c.wantPrefix, 0), 0u) << c.name << ": " << st.error().message;
  }
  EXPECT_EQ(Display("orvane-s1:main.0", "#{pane_pid}"), mainPid);
  EXPECT_TRUE(fs::is_empty(out_));
}

TEST_F(RestartTest, DebugLinesTellTheRestart) {
  env_.Set("ORVANE_DEBUG", "1");
  if (!util::DebugEnabled()) GTEST_SKIP() << "debug flag already read as off in this process";
  KeepConversation(sb_, kSid);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(DoRestartClaude(*config::Current(), "orvane-s1", true, kSid, {"pane2"}));
  {
    EnvGuard env;
    env.Set("PATH", "/usr/bin:/bin");
    ASSERT_FALSE(DoRestartClaude(*config::Current(), "orvane-s1", true, kSid, {"pane2"}));
  }
  ASSERT_FALSE(DoRestartClaude(*config::Current(), "orvane-s1", true, kSid, {"pane9"}));
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string line = util::ShellQuote(bin_ + "/claude") + " --dangerously-skip-permissions" + buildPluginFlags(*config::Current()) +
                           " --resume " + util::ShellQuote(kSid);
  EXPECT_NE(err.find("[restart] starting restart for target==orvane-s1:=pane2.0\n"
                     "[restart] respawning pane with: " + line + "\n"
                     "[restart] restart complete\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[restart] claude not found: "), std::string::npos) << err;
  EXPECT_NE(err.find("[restart] respawn-pane failed: can't find window: pane9"), std::string::npos)
      << err;
}

// An agent that ends keeps its pane: its whole last output stays on the
// screen, a line says how it ended and which key restarts it, what is typed
// there is swallowed, and the restart replaces the pane.
TEST_F(RestartTest, AnAgentThatEndsSaysHowAndWhichKeyRestartsIt) {
  struct Case {
    const char* name;
    std::string ending;  // the agent's last command
    std::string termProgram;
    std::string line;  // what the pane shows after the agent's output
  } cases[] = {
      {"a status", "sh -c 'exit 3'", "", "Claude Code exited with status 3. Press F6 to restart it."},
      {"a signal", "sh -c 'kill -TERM $$'", "", "Claude Code was ended by signal 15. Press F6 to restart it."},
      // Ctrl-C reaches the whole pane: the agent ends, the line still comes.
      {"Ctrl-C", "sh -c 'kill -INT 0; sleep 5'", "", "Claude Code was ended by signal 2. Press F6 to restart it."},
      {"keys as VS Code's terminal has them", "sh -c 'exit 1'", "vscode",
       "Claude Code exited with status 1. Press Ctrl-b 6 to restart it."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnvGuard env;
    env.Set("TERM_PROGRAM", c.termProgram.empty() ? std::nullopt : std::optional(c.termProgram));
    tmux_->Run({"kill-window", "-t", "=orvane-s1:=pane2"}, false);
    const std::string command = agentPaneCommand("echo first words of the agent; " + c.ending, "Claude Code", true);
    ASSERT_TRUE(tmux::NewWindow("orvane-s1", "pane2", command, std::nullopt, true, {kKeepAgentPane}));
    auto screen = [&] { return tmux_->Capture("orvane-s1:pane2.0"); };
    EXPECT_TRUE(WaitFor([&] { return screen().find(c.line + "\n") != std::string::npos; })) << screen();
    EXPECT_TRUE(screen().starts_with("first words of the agent\n")) << screen();
    tmux_->Run({"send-keys", "-t", "=orvane-s1:=pane2.0", "typed after the end", "Enter", "C-c"});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(screen().find("typed after the end"), std::string::npos) << screen();
    EXPECT_NE(screen().find(c.line), std::string::npos) << screen();
    EXPECT_EQ(Display("orvane-s1:pane2.0", "#{pane_dead}"), "0");
  }
  // Without the restart the hint would be a lie: a shell in place of the
  // agent says only how it ended.
  tmux_->Run({"kill-window", "-t", "=orvane-s1:=pane2"});
  ASSERT_TRUE(tmux::NewWindow("orvane-s1", "pane2", agentPaneCommand("true", "bash", false), std::nullopt, true,
                              {kKeepAgentPane}));
  EXPECT_TRUE(WaitFor([&] {
    return tmux_->Capture("orvane-s1:pane2.0").find("\nbash exited with status 0.\n") != std::string::npos;
  })) << tmux_->Capture("orvane-s1:pane2.0");

  // The restart (F6) replaces the ended pane with the agent again.
  ASSERT_TRUE(DoRestartClaude(*config::Current(), "orvane-s1", true, kSid, {"pane2"}));
  EXPECT_EQ(ArgvOf("orvane-s1:pane2.0"), Concat({Base(), {"--session-id", kSid}}));
  EXPECT_TRUE(WaitFor([&] { return tmux_->Capture("orvane-s1:pane2.0").find("FAKE CLAUDE READY") != std::string::npos; }));
}

}  // namespace
}  // namespace orvane::stream
