// The orchestrator: `orvane` without a subcommand.
//
// Threads and who owns them. The main thread builds the lobby, attaches the
// owner's terminal, follows the owner into the stream's session and shuts
// down. The UI thread runs the state machine headless; main joins it, or
// detaches it when it does not end in time (it then holds the program and the
// status by shared pointer, so nothing it touches goes away under it). The
// control server's threads belong to the listener and end in
// CleanupControlSocket. The chat thread and the signal thread are detached on
// purpose: one may sit in a network read, the other in sigwait, until the
// process ends; both hold what they use by shared pointer. SIGINT and SIGTERM
// are blocked before any thread exists, so only the signal thread takes them.
//
// Clean-up (socket, .mcp.json entry, lobby, this process's session files) may
// run on the signal thread while main still works; every step tolerates being
// done twice.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "cmd/execute.h"
#include "internal/broadcast/broadcast.h"
#include "internal/control/control.h"
#include "internal/mcp/mcpconfig.h"
#include "internal/session/session.h"
#include "internal/stream/agent.h"
#include "internal/stream/pane.h"
#include "internal/stream/workspace.h"
#include "internal/telemetry/telemetry.h"
#include "internal/tui/model.h"
#include "internal/types/types.h"
#include "internal/util/shell.h"
#include "internal/util/util.h"
#include "proc/proc.h"
#include "termui/termui.h"

namespace orvane::cmd {
namespace {

using namespace std::chrono_literals;

// Waiting for the stream's tmux session to appear after the lobby attach.
constexpr int kStreamSessionChecks = 30;
constexpr std::chrono::milliseconds kStreamSessionPoll = 500ms;
// Polling the attached session when the owner is already inside tmux.
constexpr std::chrono::seconds kSwitchedPoll = 1s;
// How long shutdown waits for the state machine: a program that quits at
// once, or a stop sequence (10 s grace period, end event, files, processes,
// tmux sessions) that must finish for the broadcast to end properly.
constexpr std::chrono::seconds kQuitWait = 5s;
constexpr std::chrono::seconds kStopWait = 30s;
// The stop kills the panes' ttyd; each pane's relay then ends (its last
// snapshot goes out) and must be done with the shared status before it goes.
constexpr std::chrono::seconds kRelayEndWait = 12s;
// The chat task: attempts, and the pause before each.
constexpr int kChatAttempts = 60;
constexpr std::chrono::seconds kChatRetryDelay = 2s;

constexpr char kLobby[] = "orvane-lobby";

using Program = termui::Program<tui::Model>;

bool tmux(std::vector<std::string> args) {
  proc::Options o;
  o.argv = {"tmux"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  auto r = proc::Run(o);
  return r && r->Ok();
}

errors::Status tmuxChecked(std::vector<std::string> args) {
  proc::Options o;
  o.argv = {"tmux"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  auto r = proc::Run(o);
  if (!r) return tl::unexpected(r.error());
  if (!r->Ok()) {
    std::string msg = r->err;
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r')) msg.pop_back();
    if (msg.empty()) msg = "exit status " + std::to_string(r->exit_code);
    return errors::Fail(msg);
  }
  return {};
}

// "<exe> fkeybar ...", run by sh in a lobby window; TERM_PROGRAM goes along
// so the screens know the owner's terminal.
std::string screenCommand(const std::string& exe, const char* args) {
  std::string cmd = util::ShellQuote(exe) + " " + args;
  if (const char* tp = std::getenv("TERM_PROGRAM")) cmd = "TERM_PROGRAM=" + util::ShellQuote(tp) + " " + cmd;
  return cmd;
}

// Raised once the UI thread's program has returned.
struct Completion {
  std::mutex mu;  // guards done
  std::condition_variable cv;
  bool done = false;
  void Set() {
    {
      std::lock_guard<std::mutex> lk(mu);
      done = true;
    }
    cv.notify_all();
  }
  bool WaitFor(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, d, [&] { return done; });
  }
};

// Tells the chat task to stop between attempts.
struct StopFlag {
  std::mutex mu;  // guards stopped
  std::condition_variable cv;
  bool stopped = false;
  void Stop() {
    {
      std::lock_guard<std::mutex> lk(mu);
      stopped = true;
    }
    cv.notify_all();
  }
  // False when stopped before d passed.
  bool Sleep(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lk(mu);
    return !cv.wait_for(lk, d, [&] { return stopped; });
  }
};

class Cleanup {
 public:
  void SetListener(control::ListenerPtr l) {
    std::lock_guard<std::mutex> lk(mu_);
    listener_ = std::move(l);
  }
  void Run() {
    control::ListenerPtr l;
    {
      std::lock_guard<std::mutex> lk(mu_);
      l = std::move(listener_);
    }
    control::CleanupControlSocket(std::move(l));
    mcp::RemoveMCPConfig();
    tmux({"kill-session", "-t", kLobby});
    removeOwnSessionFiles();
  }

 private:
  static void removeOwnSessionFiles() {
    namespace fs = std::filesystem;
    std::error_code ec;
    const int64_t self = getpid();
    for (fs::directory_iterator it(session::SessionsDir(), ec), end; !ec && it != end; it.increment(ec)) {
      auto sf = session::ReadSessionFile(it->path().string());
      if (sf && sf->PID == self) fs::remove(it->path(), ec);
    }
  }

  std::mutex mu_;  // guards listener_
  control::ListenerPtr listener_;
};

void attach(const std::string& target) {
  const char* inside = std::getenv("TMUX");
  if (inside && *inside) {
    // Already in tmux: move this client over and wait for the session to end.
    tmux({"switch-client", "-t", target});
    do std::this_thread::sleep_for(kSwitchedPoll);
    while (tmux({"has-session", "-t", target}));
    return;
  }
  proc::StartOptions o;
  o.argv = {"tmux", "attach", "-t", target};
  auto env = util::FilterEnv(util::FilterEnv(proc::Environ(), "TMUX"), "TERM");
  const char* term = std::getenv("TERM");
  env.push_back(std::string("TERM=") + (term ? term : ""));
  o.env = std::move(env);
  o.inherit_stdio = true;
  auto pid = proc::Start(o);
  if (pid) (void)proc::Wait(*pid);
}

struct StreamView {
  std::string phase, id;
};
StreamView readStream(types::SharedStatus& status) {
  std::lock_guard<std::mutex> lk(status.Mu);
  return {status.Phase, status.StreamID};
}

// After the lobby: when a stream is starting or live, wait for its session
// and attach to it. The id is only known once the stream is live, so it is
// read afresh at each check; a start that fails meanwhile ends the wait.
void followStream(types::SharedStatus& status) {
  auto isStreaming = [](const StreamView& v) { return v.phase == "live" || v.phase == "starting"; };
  if (!isStreaming(readStream(status))) return;
  for (int i = 0; i < kStreamSessionChecks; ++i) {
    StreamView v = readStream(status);
    if (!isStreaming(v)) return;
    if (!v.id.empty() && tmux({"has-session", "-t", "orvane-" + v.id})) break;
    std::this_thread::sleep_for(kStreamSessionPoll);
  }
  StreamView v = readStream(status);
  if (!isStreaming(v) || v.id.empty()) return;
  attach("orvane-" + v.id);
}

int orchestrate(const OrchestratorOptions& opts) {
  // Before any thread exists, so that every thread inherits the block and
  // only the signal thread's sigwait takes these.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  auto otel = telemetry::InitOTEL();
  session::CleanStaleSessions();

  auto status = std::make_shared<types::SharedStatus>();
  {
    std::lock_guard<std::mutex> lk(status->Mu);
    status->Phase = "menu";
    if (otel) status->OtelShutdown = *otel;
  }

  tui::Model model = tui::WaitingModel(*status);
  model.ResumeStreamID = opts.resume_stream_id;
  model.ResumeMode = opts.resume_mode;
  auto program = std::make_shared<Program>(std::move(model), termui::Headless());
  control::SendFunc send = [program](types::OrchestratorMsg m) {
    (void)program->Send(termui::Widen<tui::Msg>(std::move(m)));
  };

  auto cleanup = std::make_shared<Cleanup>();
  control::ServerOptions serverOpts;
  serverOpts.configureOTEL = [](control::OtelShutdownFunc previous, const std::string& endpoint, bool insecure,
                                const std::string& serviceName) -> errors::Result<control::OtelShutdownFunc> {
    return telemetry::ConfigureOTEL(previous, endpoint, insecure, serviceName);
  };
  auto listener = control::StartControlServer(*status, send, stream::DoRestartClaude, serverOpts);
  if (listener) cleanup->SetListener(std::move(*listener));
  else if (util::DebugEnabled()) std::fprintf(stderr, "[control] failed to start: %s\n", listener.error().message.c_str());

  auto exe = util::ExecutablePath();
  if (!exe) {
    std::fprintf(stderr, "[error] failed to get executable path: %s\n", exe.error().message.c_str());
    cleanup->Run();
    return 1;
  }

  tmux({"kill-session", "-t", kLobby});
  if (auto st = tmuxChecked({"new-session", "-d", "-s", kLobby, "-n", "info", "sh", "-c",
                             screenCommand(*exe, "fkeybar --info")});
      !st) {
    std::fprintf(stderr, "[error] failed to create tmux session: %s\n", st.error().message.c_str());
    std::fprintf(stderr, "Make sure tmux is installed.\n");
    cleanup->Run();
    return 1;
  }
  tmux({"new-window", "-t", kLobby, "-n", "help", "sh", "-c", screenCommand(*exe, "fkeybar --help-screen")});
  tmux({"select-window", "-t", std::string(kLobby) + ":info"});
  if (const char* tp = std::getenv("TERM_PROGRAM")) tmux({"set-environment", "-t", kLobby, "TERM_PROGRAM", tp});
  const std::pair<const char*, const char*> statusBar[] = {
      {"window-size", "largest"},
      {"status", "on"},
      {"status-style", "bg=#FF6B00,fg=#000000,bold"},
      {"status-left", " TOLVERN LIVE "},
      {"status-right", " Ctrl-b d → detach "},
      {"status-justify", "centre"},
  };
  for (auto [option, value] : statusBar) tmux({"set-option", "-t", kLobby, option, value});
  stream::BindFKeys(kLobby);

  std::thread([cleanup, stopSignals] {
    int sig = 0;
    while (sigwait(&stopSignals, &sig) != 0) {
    }
    cleanup->Run();
    std::fflush(nullptr);
    _exit(0);
  }).detach();

  auto chatStop = std::make_shared<StopFlag>();
  std::thread([send, chatStop] {
    for (int i = 0; i < kChatAttempts; ++i) {
      if (!chatStop->Sleep(kChatRetryDelay)) return;
      broadcast::ConnectChat("default", send);
    }
  }).detach();

  auto uiDone = std::make_shared<Completion>();
  std::thread ui([program, status, uiDone] {
    (void)program->Run();
    uiDone->Set();
  });

  attach(kLobby);
  followStream(*status);

  // Shut down. A live stream runs its stop sequence now; give it the time
  // it needs so the end event goes out and its files are removed. In any
  // other phase the program quits at once.
  const bool wasLive = readStream(*status).phase == "live";
  send(types::ControlStopMsg{});
  if (uiDone->WaitFor(wasLive ? kStopWait : kQuitWait)) ui.join();
  else ui.detach();
  if (wasLive) (void)stream::WaitPaneRelaysEnded(kRelayEndWait);
  chatStop->Stop();
  cleanup->Run();
  std::function<void()> otelShutdown;
  {
    std::lock_guard<std::mutex> lk(status->Mu);
    otelShutdown = status->OtelShutdown;
  }
  if (otelShutdown) otelShutdown();
  return 0;
}

}  // namespace

std::string ExtractStreamIDForOptions(const std::string& in) { return util::ExtractStreamID(in); }

int RunOrchestrator(const Args& args) {
  auto opts = ParseOrchestratorOptions(args, [](const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
  });
  // The id becomes part of file paths and tmux targets: refuse a bad one
  // before anything is created from it.
  if (!opts.resume_stream_id.empty()) {
    if (auto st = util::ValidStreamID(opts.resume_stream_id); !st) {
      std::fprintf(stderr, "Error: %s\n", st.error().message.c_str());
      return 1;
    }
  }
  // tmux's attach needs a terminal; without one it would build a lobby nobody
  // can reach.
  if (!isatty(STDIN_FILENO)) {
    std::fputs("Error: orvane needs a terminal\n", stderr);
    return 1;
  }
  return orchestrate(opts);
}

}  // namespace orvane::cmd
