// The orchestrator: `orvane` without a subcommand.
//
// Threads and who owns them. The main thread builds the lobby, attaches the
// owner's terminal, follows the owner into the stream's session and shuts
// down. Everything else runs on the orchestrator's own loop and pool
// (orchestrator::Orchestrator), which main's shutdown ends and joins; the
// control server's threads belong to its listener and end in
// CleanupControlSocket. SIGINT and SIGTERM are taken on the loop.
//
// Clean-up (socket, .mcp.json entry, lobby, key tables, this process's
// session files) may run on the loop for a signal while main still works;
// every step tolerates being done twice.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "cmd/execute.h"
#include "config/config.h"
#include "internal/control/control.h"
#include "internal/mcp/mcpconfig.h"
#include "internal/session/session.h"
#include "internal/stream/fkeys.h"
#include "internal/stream/screens.h"
#include "internal/telemetry/telemetry.h"
#include "internal/tmux/tmux.h"
#include "internal/orchestrator/orchestrator.h"
#include "internal/types/types.h"
#include "internal/util/shell.h"
#include "internal/util/util.h"
#include "proc/proc.h"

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
// A start against a slow server: its requests have their own limits (login
// check, registration, tmux), which this covers.
constexpr std::chrono::seconds kStartWait = 60s;
// The stop kills the panes' ttyd; each pane's relay then ends (its last
// snapshot goes out) and must be done with the shared status before it goes.
constexpr std::chrono::seconds kRelayEndWait = 12s;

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
    tmux::KillSession(tmux::kLobbySession);
    stream::RemoveFKeys();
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
  auto cfg = config::Current();
  if (!cfg->tmux.empty()) {
    // Already in tmux: move this client over and wait for the session to end.
    tmux::SwitchClient(target);
    do std::this_thread::sleep_for(kSwitchedPoll);
    while (tmux::HasSession(target));
    return;
  }
  auto env = util::FilterEnv(util::FilterEnv(cfg->environ, "TMUX"), "TERM");
  env.push_back("TERM=" + cfg->term);
  tmux::Attach(target, std::move(env));
}

// After the lobby: when the lobby was ended by going live (not left by the
// owner's detach, which leaves it standing), wait for the stream's session
// and attach to it. A start that fails meanwhile ends the wait.
void followStream(const types::SharedStatus& status) {
  if (tmux::HasSession(tmux::kLobbySession)) return;
  auto streaming = [](const types::StatusView& v) {
    return v.Phase == types::Phase::kLive || v.Phase == types::Phase::kStarting;
  };
  for (int i = 0; i < kStreamSessionChecks; ++i) {
    types::StatusView v = status.Snapshot();
    if (!streaming(v)) return;
    if (!v.StreamID.empty() && tmux::HasSession(tmux::StreamSession(v.StreamID))) break;
    std::this_thread::sleep_for(kStreamSessionPoll);
  }
  types::StatusView v = status.Snapshot();
  if (!streaming(v) || v.StreamID.empty()) return;
  attach(tmux::StreamSession(v.StreamID));
}

tmux::Workspace lobbyWorkspace(const std::string& exe) {
  tmux::Workspace lobby;
  lobby.session = tmux::kLobbySession;
  lobby.infoCommand = stream::screenCommand(exe, "--info");
  lobby.helpCommand = stream::screenCommand(exe, "--help-screen");
  // The lobby's screens reach this process over its control socket, which
  // ORVANE_HOME places; a tmux server started elsewhere may hold another.
  const config::ForTmux own = config::OwnProgramVariables(*config::Current());
  lobby.environment = own.Set;
  lobby.removed = own.Unset;
  lobby.options = {
      {"window-size", "largest"},
      {"status", "on"},
      {"status-style", "bg=#FF6B00,fg=#000000,bold"},
      {"status-left", " TOLVERN LIVE "},
      {"status-right", " Ctrl-b d → quit orvane "},
      {"status-justify", "centre"},
  };
  return lobby;
}

// Tracing's current shutdown, which /configure-otel may have replaced.
void shutDownTracing(control::OtelSlot& slot) {
  std::function<void()> shutdown;
  {
    std::lock_guard<std::mutex> lk(slot.mu);
    shutdown = slot.shutdown;
  }
  if (shutdown) shutdown();
}

errors::Result<control::ListenerPtr> startControl(types::SharedStatus& status,
                                                  std::shared_ptr<orchestrator::Orchestrator> orch,
                                                  std::shared_ptr<control::OtelSlot> otel) {
  control::ServerOptions serverOpts;
  serverOpts.configureOTEL = [](control::OtelShutdownFunc previous, const std::string& endpoint, bool insecure,
                                const std::string& serviceName) -> errors::Result<control::OtelShutdownFunc> {
    return telemetry::ConfigureOTEL(previous, endpoint, insecure, serviceName);
  };
  serverOpts.otel = std::move(otel);
  return control::StartControlServer(
      status, [orch = std::move(orch)](types::OrchestratorMsg m) { orch->Send(std::move(m)); }, serverOpts);
}

// The lobby, with this process's key tables; false (said why) when tmux
// cannot make it.
bool buildLobby() {
  auto exe = util::ExecutablePath();
  if (!exe) {
    std::fprintf(stderr, "[error] failed to get executable path: %s\n", exe.error().message.c_str());
    return false;
  }
  tmux::KillSession(tmux::kLobbySession);
  if (auto st = tmux::NewWorkspace(lobbyWorkspace(*exe)); !st) {
    std::fprintf(stderr, "[error] failed to create tmux session: %s\n", st.error().message.c_str());
    std::fprintf(stderr, "Make sure tmux is installed.\n");
    return false;
  }
  // Now that tmux runs: what an orchestrator killed earlier left of its keys
  // goes before ours are made.
  stream::RemoveLeftoverFKeys();
  stream::InstallFKeys();
  stream::BindFKeys(tmux::kLobbySession);
  return true;
}

int orchestrate(const OrchestratorOptions& opts) {
  auto status = std::make_shared<types::SharedStatus>();
  orchestrator::Options options;
  options.ServerHost = util::GetServerHost();
  options.ResumeStreamID = opts.resume_stream_id;
  options.ResumeMode = opts.resume_mode;
  auto orch = std::make_shared<orchestrator::Orchestrator>(*status, std::move(options));

  auto otel = telemetry::InitOTEL();
  auto otelSlot = std::make_shared<control::OtelSlot>();
  if (otel) otelSlot->shutdown = *otel;
  auto cleanup = std::make_shared<Cleanup>();
  auto listener = startControl(*status, orch, otelSlot);
  if (!listener && listener.error().kind == errors::Kind::kAlreadyRunning) {
    // Another orchestrator of this home runs: its socket, lobby and key
    // tables are its own, and nothing here may touch them.
    std::fprintf(stderr, "Error: %s\n", listener.error().message.c_str());
    shutDownTracing(*otelSlot);
    return 1;
  }
  if (listener) cleanup->SetListener(std::move(*listener));
  else if (util::DebugEnabled()) std::fprintf(stderr, "[control] failed to start: %s\n", listener.error().message.c_str());
  session::CleanStaleSessions();
  if (!buildLobby()) {
    cleanup->Run();
    shutDownTracing(*otelSlot);
    return 1;
  }

  orch->Start([cleanup] {
    // Ended from outside: what a stop would leave behind goes; the stream is
    // not ended at the server.
    cleanup->Run();
    std::fflush(nullptr);
    _exit(0);
  });

  attach(tmux::kLobbySession);
  followStream(*status);

  // Shut down. A live stream runs its stop sequence now; a start still
  // running finishes first and its stream is then stopped the same way. Give
  // them the time they need so the end event goes out and the files and
  // processes are removed. In the menu the state machine ends at once; when
  // it ended on its own (the owner quit from the lobby), the lobby goes too.
  const types::Phase phase = status->Snapshot().Phase;
  const bool streaming = phase != types::Phase::kMenu;
  orch->Send(types::ControlStopMsg{});
  const auto wait = phase == types::Phase::kStarting ? kStartWait + kStopWait : streaming ? kStopWait : kQuitWait;
  (void)orch->WaitQuit(wait);
  orch->Shutdown(streaming ? kRelayEndWait : std::chrono::seconds(0));
  cleanup->Run();
  shutDownTracing(*otelSlot);
  return 0;
}

}  // namespace

std::string ExtractStreamIDForOptions(const std::string& in) { return util::ExtractStreamID(in); }

int RunOrchestrator(const Args& args) {
  auto opts = ParseOrchestratorOptions(args, *config::Current());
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
