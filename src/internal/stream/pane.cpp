// Agent panes. Each pane is a tmux window running Claude Code with the F-key
// bar below it and a terminal server (ttyd) that shows the window to one
// client per connection; the orchestrator's relay for the pane is that
// client and forwards it.
//
// Nobody here reaps a ttyd: the pid stays in PaneInfo, and the close and the
// stop kill a pane's ttyd by it. A reaped pid could by then belong to some
// other process of the user; a zombie's cannot. So the one who kills by the
// pid reaps it afterwards (KillTerminalServer), and the orchestrator, which
// watches each ttyd without reaping it, forgets the pid of one that ended on
// its own before it has the zombie reaped.
#include "internal/stream/pane.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "config/config.h"
#include "internal/stream/agent.h"
#include "internal/stream/fkeys.h"
#include "internal/stream/screens.h"
#include "internal/stream/lifecycle_internal.h"
#include "internal/tmux/tmux.h"
#include "internal/util/util.h"
#include "internal/util/shell.h"
#include "jsonutil/jsonutil.h"
#include "proc/proc.h"

namespace orvane::stream {
namespace {

// Time for ttyd to bind its port before the relay dials it.
constexpr std::chrono::milliseconds kTtydListenDelay{500};

constexpr const char* kNoClaudeCommand =
    "echo 'Welcome to Tolvern Live! Claude Code not found - using bash.' && bash";

// ttyd from PATH, else our own ttyd-compatible server installed beside us.
errors::Result<std::string> ttydProgram() {
  if (auto p = proc::LookPath("ttyd")) return *p;
  auto exe = util::ExecutablePath();
  if (!exe) return errors::Fail("ttyd not found on PATH, and no path of our own", exe.error());
  if (std::string beside = util::ProgramBeside(*exe, "orvane-ttyd"); !beside.empty()) return beside;
  return errors::Fail("ttyd not found on PATH nor " + util::Beside(*exe, "orvane-ttyd"), errors::Kind::kNotFound);
}

// What ttyd runs for every client: attach to the pane's group session with
// the agent window current. The group session outlives a client, and the
// relay reconnects, so an existing one is reused; creating it again would
// fail as a duplicate, and replacing it would cut off other clients. Viewers
// see the agent pane alone: no status line (the owner's hints are the
// owner's), and the relay gives the client the pane's size, so the key bar
// below it stays out of view.
std::string attachCommand(const std::string& sessionName, const std::string& paneId) {
  return tmux::GroupAttachCommand(sessionName, tmux::TtydSession(sessionName, paneId), paneId, {{"status", "off"}});
}

// True once pid has exited (left unreaped) or, for a process that is not our
// child, no longer exists; false when the wait ran out.
bool exitedWithin(pid_t pid, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
      if (info.si_pid == pid) return true;
    } else if (errno == ECHILD) {
      if (kill(pid, 0) != 0 && errno == ESRCH) return true;
    } else if (errno != EINTR) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::vector<std::string> windowEnv(const config::Config& cfg) {
  // The agent's shell keeps no history file of its own.
  std::vector<std::string> env = util::FilterEnv(cfg.environ, "HISTFILE");
  env.push_back("HISTFILE=");
  return env;
}

}  // namespace

errors::Result<types::PaneInfo> SpawnPane(const PaneRequest& r) {
  const std::string& sessionName = r.sessionName;
  const std::string& paneId = r.paneId;
  const std::string& claudeResumeID = r.claudeResumeID;
  const bool resume = !claudeResumeID.empty();
  const std::string claudeSessionID = resume ? claudeResumeID : util::GenerateUUIDv4();
  util::Debugf("[pane:%s] claude session ID: %s (resume=%s)\n", paneId.c_str(), claudeSessionID.c_str(),
           resume ? "true" : "false");

  const config::Config cfg = config::WithVariables(*config::Current(), r.env);
  std::string command;
  if (auto claude = proc::LookPath("claude")) {
    command = resume ? buildClaudeResumeCommand(cfg, *claude, claudeSessionID)
                     : buildClaudeCommand(cfg, *claude, claudeSessionID);
    command = agentPaneCommand(workdirPrefix() + command, "Claude Code", true);
  } else {
    // The restart starts Claude Code, which is not there.
    command = agentPaneCommand(workdirPrefix() + kNoClaudeCommand, "bash", false);
  }

  if (auto st = tmux::NewWindow(sessionName, paneId, command, windowEnv(cfg), false, {kKeepAgentPane}); !st)
    return errors::Fail("failed to create tmux window " + paneId, st.error());

  (void)SpawnFKeyBar(sessionName, paneId, r.streamID);

  auto port = util::FindFreePort();
  if (!port) return errors::Fail("failed to find free port for ttyd", port.error());

  auto program = ttydProgram();
  if (!program) return errors::Fail("failed to start ttyd for pane " + paneId, program.error());
  proc::StartOptions ttyd;
  // Loopback only: the terminal is for the relay, not for the network.
  ttyd.argv = {*program, "--port", std::to_string(*port), "--interface", "127.0.0.1",
               "bash", "-c", attachCommand(sessionName, paneId)};
  // Outside TMUX, the tmux client that ttyd starts does not think it is nested.
  ttyd.env = util::FilterEnv(cfg.environ, "TMUX");
  auto pid = proc::Start(ttyd);
  if (!pid) return errors::Fail("failed to start ttyd for pane " + paneId, pid.error());

  std::this_thread::sleep_for(kTtydListenDelay);
  // A ttyd that could not listen (port taken meanwhile, options refused) has
  // already gone; a pane without it would only look alive.
  if (int st = 0; waitpid(*pid, &st, WNOHANG) == *pid) {
    std::string why = WIFEXITED(st) ? "ttyd exited with status " + std::to_string(WEXITSTATUS(st))
                                    : "ttyd ended by signal " + std::to_string(WIFSIGNALED(st) ? WTERMSIG(st) : 0);
    return errors::Fail("failed to start ttyd for pane " + paneId, errors::New(why));
  }

  types::PaneInfo pane;
  pane.PaneId = paneId;
  pane.Name = r.name;
  pane.TtydPort = *port;
  pane.TtydPID = *pid;
  pane.ClaudeSessionID = claudeSessionID;
  return pane;
}

std::string SpawnFKeyBar(const std::string& sessionName, const std::string& windowName, const std::string& streamID) {
  auto exe = util::ExecutablePath();
  if (!exe) {
    util::Debugf("[fkeybar] failed to get executable path: %s\n", exe.error().message.c_str());
    return "";
  }
  // The bar draws its keys for the same terminal program as ours.
  const std::string command = screenCommand(*exe, "--stream-id " + util::ShellQuote(streamID));

  auto barId = tmux::SplitBelow(sessionName, windowName, 2, command);
  if (!barId) {
    util::Debugf("[fkeybar] failed to split window %s: %s\n", windowName.c_str(), barId.error().message.c_str());
    return "";
  }
  return *barId;
}

void ClosePane(const std::string& sessionName, const std::string& paneId, int64_t ttydPid,
               const std::string& showFirst) {
  if (!showFirst.empty()) tmux::SelectWindow(sessionName, showFirst);
  KillTerminalServer(ttydPid);
  tmux::KillSession(tmux::TtydSession(sessionName, paneId));
  tmux::KillWindow(sessionName, paneId);
}

void KillTerminalServer(int64_t pid) {
  if (pid <= 0) return;
  EndTerminalServer(pid);
  while (waitpid(static_cast<pid_t>(pid), nullptr, 0) < 0 && errno == EINTR) {
  }
}

void EndTerminalServer(int64_t pid, std::chrono::milliseconds grace) {
  if (pid <= 0) return;
  const auto p = static_cast<pid_t>(pid);
  // Asked to end, a terminal server hangs its commands up and waits for them.
  // One killed outright can leave a command behind that is just creating the
  // pane's grouped session: made after the caller has killed that session, it
  // would outlive the stream with every agent window in it.
  (void)kill(p, SIGTERM);
  if (exitedWithin(p, grace)) return;
  (void)kill(p, SIGKILL);
  (void)exitedWithin(p, grace);
}

}  // namespace orvane::stream
