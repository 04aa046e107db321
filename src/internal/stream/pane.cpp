// Agent panes. Each pane is a tmux window running Claude Code with the F-key
// bar below it, a terminal server (ttyd) that shows the window to one client
// per connection, and a relay that is that client and forwards it.
//
// Who owns what. The pane's ttyd runs until whoever closes the pane kills it.
// One supervisor thread per pane, detached on purpose, owns the relay: it
// starts the relay, waits for ttyd to exit, then stops and joins the relay,
// which would otherwise keep dialling a port nobody serves. So no relay
// outlives its pane, and the supervisor's life is bounded by the ttyd's.
//
// The supervisor does not reap ttyd: the pid stays in PaneInfo, and the stop
// kills every pane's ttyd by it, also one that ended on its own long before.
// A reaped pid could by then belong to some other process of the user; a
// zombie's cannot. So an ended ttyd stays a zombie until orvane exits.
#include "internal/stream/pane.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "internal/broadcast/broadcast.h"
#include "internal/stream/agent.h"
#include "internal/stream/lifecycle_internal.h"
#include "internal/util/util.h"
#include "internal/util/shell.h"
#include "jsonutil/jsonutil.h"
#include "proc/proc.h"

namespace orvane::stream {
namespace {

// Time for ttyd to bind its port before the relay dials it.
constexpr std::chrono::milliseconds kTtydListenDelay{500};

constexpr const char* kNoClaudeCommand =
    "echo 'Welcome to Tolvern Live! Claude Code not found - using bash.' && exec bash";

// The supervisors still running. Never destroyed: a detached supervisor may
// still touch it while the process exits.
struct LiveRelays {
  std::mutex mu;  // guards count
  std::condition_variable cv;
  int count = 0;
};
LiveRelays& liveRelays() {
  static LiveRelays* r = new LiveRelays;
  return *r;
}

// ttyd from PATH, else our own ttyd-compatible server installed beside us.
errors::Result<std::string> ttydProgram() {
  if (auto p = proc::LookPath("ttyd")) return *p;
  auto exe = util::ExecutablePath();
  if (!exe) return errors::Fail("ttyd not found on PATH, and no path of our own", exe.error());
  std::string beside = exe->substr(0, exe->rfind('/') + 1) + "orvane-ttyd";
  if (access(beside.c_str(), X_OK) == 0) return beside;
  return errors::Fail("ttyd not found on PATH nor " + beside, errors::Kind::kNotFound);
}

// What ttyd runs for every client: attach to the pane's group session with
// the agent window current. The group session outlives a client, and the
// relay reconnects, so an existing one is reused; creating it again would
// fail as a duplicate, and replacing it would cut off other clients.
std::string attachCommand(const std::string& sessionName, const std::string& paneId) {
  const std::string group = sessionName + "-ttyd-" + paneId;
  // "=" asks tmux for this exact name, not the first name it is a prefix of
  // (pane2's group against pane20's).
  return "{ tmux has-session -t " + util::ShellQuote("=" + group) + " 2>/dev/null || tmux new-session -d -t " +
         util::ShellQuote(sessionName) + " -s " + util::ShellQuote(group) + "; } && tmux select-window -t " +
         util::ShellQuote("=" + group + ":" + paneId) + " && tmux attach -t " + util::ShellQuote("=" + group);
}

// Returns once the child has exited, leaving it unreaped (see above).
void waitExited(pid_t pid) {
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
}

void startRelay(const std::string& streamID, types::SharedStatus* status, const types::PaneInfo& pane, pid_t ttydPid) {
  // Without a shared status the relay still needs one to read the server
  // host from and to publish its connection in; it gets its own.
  std::shared_ptr<types::SharedStatus> own;
  if (status == nullptr) {
    own = std::make_shared<types::SharedStatus>();
    own->ServerHost = util::GetServerHost();
    status = own.get();
  }
  {
    std::lock_guard<std::mutex> lk(liveRelays().mu);
    ++liveRelays().count;
  }
  std::thread([streamID, status, own, metaCh = pane.MetaCh, port = pane.TtydPort, paneId = pane.PaneId, ttydPid] {
    {
      broadcast::Relay relay(streamID, *status, metaCh, port, paneId);
      waitExited(ttydPid);
      util::Debugf("[pane:%s] ttyd exited; stopping the relay\n", paneId.c_str());
    }  // the relay's destructor stops and joins it
    std::lock_guard<std::mutex> lk(liveRelays().mu);
    --liveRelays().count;
    liveRelays().cv.notify_all();
  }).detach();
}

std::vector<std::string> windowEnv() {
  // The agent's shell keeps no history file of its own.
  std::vector<std::string> env = util::FilterEnv(proc::Environ(), "HISTFILE");
  env.push_back("HISTFILE=");
  return env;
}

}  // namespace

errors::Result<types::PaneInfo> SpawnPane(const std::string& sessionName, const std::string& streamID,
                                          const std::string& paneId, const std::string& name,
                                          types::SharedStatus* status, const std::string& claudeResumeID) {
  const bool resume = !claudeResumeID.empty();
  const std::string claudeSessionID = resume ? claudeResumeID : util::GenerateUUIDv4();
  util::Debugf("[pane:%s] claude session ID: %s (resume=%s)\n", paneId.c_str(), claudeSessionID.c_str(),
           resume ? "true" : "false");

  std::string command = kNoClaudeCommand;
  if (auto claude = proc::LookPath("claude")) {
    command = resume ? buildClaudeResumeCommand(*claude, claudeSessionID) : buildClaudeCommand(*claude, claudeSessionID);
  }
  command = workdirPrefix() + command;

  if (auto st = runTmuxChecked({"new-window", "-t", sessionName, "-n", paneId, "sh", "-c", command}, windowEnv()); !st)
    return errors::Fail("failed to create tmux window " + paneId, st.error());

  std::string barId = SpawnFKeyBar(sessionName, paneId, streamID);
  if (!barId.empty() && status != nullptr) {
    std::lock_guard<std::mutex> lk(status->Mu);
    status->FKeyBarPaneIDs.push_back(barId);
  }

  auto port = util::FindFreePort();
  if (!port) return errors::Fail("failed to find free port for ttyd", port.error());

  auto program = ttydProgram();
  if (!program) return errors::Fail("failed to start ttyd for pane " + paneId, program.error());
  proc::StartOptions ttyd;
  // Loopback only: the terminal is for the relay, not for the network.
  ttyd.argv = {*program, "--port", std::to_string(*port), "--interface", "127.0.0.1",
               "bash", "-c", attachCommand(sessionName, paneId)};
  // Outside TMUX, the tmux client that ttyd starts does not think it is nested.
  ttyd.env = util::FilterEnv(proc::Environ(), "TMUX");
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

  types::PaneInfo pane = types::NewPaneInfo(paneId, name);
  pane.TtydPort = *port;
  pane.TtydPID = *pid;
  pane.ClaudeSessionID = claudeSessionID;
  startRelay(streamID, status, pane, *pid);

  if (status != nullptr) {
    {
      std::lock_guard<std::mutex> lk(status->Mu);
      if (!status->Panes) status->Panes.emplace();
      status->Panes->push_back(types::PaneStatus{paneId, name, true});
    }
    jsonutil::ordered_json ev = jsonutil::ordered_json::object();
    ev["type"] = "pane_added";
    ev["paneId"] = paneId;
    ev["name"] = name;
    status->BroadcastEvent(jsonutil::Compact(ev));
  }
  return pane;
}

std::string SpawnFKeyBar(const std::string& sessionName, const std::string& windowName, const std::string& streamID) {
  const std::string target = sessionName + ":" + windowName;
  auto exe = util::ExecutablePath();
  if (!exe) {
    util::Debugf("[fkeybar] failed to get executable path: %s\n", exe.error().message.c_str());
    return "";
  }
  std::string command = util::ShellQuote(*exe) + " fkeybar --stream-id " + util::ShellQuote(streamID);
  // The bar draws its keys for the same terminal program as ours.
  if (const char* tp = std::getenv("TERM_PROGRAM"); tp != nullptr && *tp != '\0')
    command = "TERM_PROGRAM=" + util::ShellQuote(tp) + " " + command;

  if (auto st = runTmuxChecked({"split-window", "-v", "-l", "2", "-t", target, "sh", "-c", command}); !st) {
    util::Debugf("[fkeybar] failed to split window %s: %s\n", windowName.c_str(), st.error().message.c_str());
    return "";
  }
  std::string barId;
  auto out = runTmux({"display-message", "-t", target, "-p", "#{pane_id}"});
  if (out && out->Ok()) {
    barId = out->out;
    while (!barId.empty() && (barId.back() == '\n' || barId.back() == '\r' || barId.back() == ' ')) barId.pop_back();
  }
  if (barId.empty()) util::Debugf("[fkeybar] failed to get fkeybar pane ID\n");
  (void)runTmux({"select-pane", "-t", target + ".0"});
  return barId;
}

bool WaitPaneRelaysEnded(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lk(liveRelays().mu);
  return liveRelays().cv.wait_for(lk, timeout, [] { return liveRelays().count == 0; });
}

}  // namespace orvane::stream
