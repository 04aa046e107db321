// The commands the state machine issues. Each captures copies of what it
// needs, so it can run on its own thread while the model moves on.
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>

#include "internal/stream/agent.h"
#include "internal/stream/lifecycle.h"
#include "internal/stream/pane.h"
#include "internal/stream/workspace.h"
#include "internal/tmux/tmux.h"
#include "internal/tui/model.h"
#include "internal/util/util.h"

namespace orvane::tui {

// Binds the Commands seam to the real stream functions and builds the Cmd values that Update
// returns. A builder reads the model while it is called; the lambda it returns does the blocking
// work later and reports its outcome as a message, so the model changes only in Update. Lambdas
// that take a Context report nothing. Relay callbacks reach the same loop through Report.
Commands DefaultCommands() {
  Commands c;
  c.StartStream = [](const stream::StartRequest& r) -> StartResult { return stream::StartStream(r); };
  c.StopStream = [](int64_t pid, const std::string& sessionName, const std::string& streamID,
                    const std::vector<types::PaneInfo>& panes, bool keepTmux,
                    const std::vector<std::string>& stopMessage) {
    stream::StopStream(pid, sessionName, streamID, panes, keepTmux, stopMessage);
  };
  c.SpawnPane = stream::SpawnPane;
  c.RestartAgent = [](const std::string& session, const std::string& window, bool resume,
                      const std::string& claudeSessionID) {
    // DoRestartClaude takes a list of windows, so the one pane goes in as a list of one.
    return stream::DoRestartClaude(session, resume, claudeSessionID, {window});
  };
  c.NotifyActivePaneChange = [](const std::vector<types::PaneInfo>& panes, int idx) {
    stream::NotifyActivePaneChange(panes, idx);
  };
  c.KillProcess = [](int64_t pid) {
    // 0 stands for no terminal server. waitpid would take 0 as any child in the process group and
    // -1 as any child at all, and reap another's.
    if (pid <= 0) return;
    // Must come before the waitpid, which blocks until the process has ended.
    stream::EndTerminalServer(pid);
    // Only ever a child the caller was the last to know by this pid, so the
    // wait is short and reaps nobody else's.
    while (waitpid(static_cast<pid_t>(pid), nullptr, 0) < 0 && errno == EINTR) {
    }
  };
  c.NewPin = [](const std::string& host, const std::string& streamID) {
    return stream::RequestNewPin(host, streamID);
  };
  return c;
}

// Status is set before Publish, which does nothing without it. Report is still empty here and
// relayLink copies it, so it must be set before a stream starts.
Model WaitingModel(types::SharedStatus& status) {
  Model m;
  m.Status = &status;
  m.ServerHost = util::GetServerHost();
  m.Cmds = DefaultCommands();
  m.Publish();
  return m;
}

std::string FormatUptime(std::chrono::seconds d) {
  long long s = d.count();
  // A negative count would leave negative remainders below.
  if (s < 0) s = 0;
  // 3725 s gives h = 1, m = 125 / 60 = 2 and sec = 5, so "1h2m5s".
  long long h = s / 3600, m = (s % 3600) / 60, sec = s % 60;
  if (h > 0) return std::to_string(h) + "h" + std::to_string(m) + "m" + std::to_string(sec) + "s";
  if (m > 0) return std::to_string(m) + "m" + std::to_string(sec) + "s";
  return std::to_string(sec) + "s";
}

// The callbacks hold copies and never the model itself, but status is a plain pointer and must
// outlive the relay.
broadcast::RelayLink Model::relayLink(const std::string& paneId) const {
  broadcast::RelayLink link;
  types::SharedStatus* status = Status;
  // Read anew at each call, so a relay that reconnects after a server change gets the new host.
  link.serverHost = [status] { return status->Snapshot().ServerHost; };
  // The host dialled goes along, so Update can close a connection to a server since replaced.
  link.connected = [report = Report, paneId](types::ConnHandlePtr conn, const std::string& host) {
    if (report) report(types::RelayConnectedMsg{paneId, std::move(conn), host});
  };
  link.disconnected = [report = Report, paneId] {
    if (report) report(types::RelayDownMsg{paneId});
  };
  link.terminalEnded = [report = Report, paneId] {
    if (report) report(types::PaneTerminalEndedMsg{paneId});
  };
  link.currentWindow = [report = Report](const std::string& window) {
    if (report) report(types::CurrentWindowMsg{window});
  };
  return link;
}

Cmd Model::startStreamCmd(const std::string& claudeResumeID) const {
  stream::StartRequest r;
  r.shareProjectInfo = ShareProjectInfo;
  r.resumeStreamID = ResumeStreamID;
  r.claudeResumeID = claudeResumeID;
  r.serverHost = ServerHost;
  r.mainLink = relayLink(tmux::kMainWindow);
  return Cmd([start = Cmds.StartStream, r = std::move(r)]() -> Msg { return termui::Widen<Msg>(start(r)); });
}

// Panes is copied now; a pane still being made is not in it, and Update closes that one when it
// arrives.
Cmd Model::stopStreamCmd(const types::ControlStopMsg& m) const {
  return Cmd([stop = Cmds.StopStream, pid = TtydPID, session = TmuxSession, id = StreamID, panes = Panes,
              keep = ResumeMode,
              texts = std::vector<std::string>{m.Message, m.Conclusion, m.GitCommit, m.GitBranch}]() -> Msg {
    stop(pid, session, id, panes, keep, texts);
    return types::StreamStoppedMsg{};
  });
}

Cmd Model::addPaneCmd(const std::string& paneId) const {
  // "pane3" becomes "Pane 3"; an id shorter than four characters would make substr throw.
  stream::PaneRequest r{TmuxSession, StreamID, paneId, "Pane " + paneId.substr(4), "", relayLink(paneId)};
  return Cmd([spawn = Cmds.SpawnPane, r = std::move(r)]() -> Msg {
    auto pane = spawn(r);
    // Failure must be reported too: AddingPane stays set until one of the two messages arrives,
    // and the queue would stall.
    if (!pane) return types::PaneAddFailedMsg{r.paneId, pane.error()};
    return types::PaneSpawnedMsg{std::move(*pane)};
  });
}

Cmd Model::closePaneCmd(const types::PaneInfo& pane, const std::string& showFirst) const {
  return Cmd([killProc = Cmds.KillProcess, session = TmuxSession, paneId = pane.PaneId, ttyd = pane.TtydPID,
              showFirst]() -> Msg {
    // The owner sees the next window at once rather than after the terminal
    // server's end, and tmux never picks a window of its own in between.
    if (!showFirst.empty()) tmux::SelectWindow(session, showFirst);
    // The pid is 0 once Update has seen the terminal server end by itself.
    if (ttyd > 0) killProc(ttyd);
    tmux::KillSession(tmux::TtydSession(session, paneId));
    tmux::KillWindow(session, paneId);
    return types::PaneClosedMsg{paneId};
  });
}

Cmd Model::selectWindowCmd(const std::string& window) const {
  return Cmd([session = TmuxSession, window](const termui::Context&) { tmux::SelectWindow(session, window); });
}

Cmd Model::restartCmd(const types::PaneInfo& pane, bool resume) const {
  return Cmd([restart = Cmds.RestartAgent, session = TmuxSession, paneId = pane.PaneId,
              claude = pane.ClaudeSessionID, resume]() -> Msg {
    auto st = restart(session, paneId, resume, claude);
    return types::ClaudeRestartedMsg{paneId, st ? std::nullopt : std::optional(st.error())};
  });
}

Cmd Model::newPinCmd() const {
  // The id returns with the result, so Update can drop an answer meant for another stream.
  return Cmd([newPin = Cmds.NewPin, host = ServerHost, id = StreamID]() -> Msg {
    auto pin = newPin(host, id);
    if (!pin) return types::NewPinResultMsg{id, "", pin.error()};
    return types::NewPinResultMsg{id, *pin, std::nullopt};
  });
}

// Fires once; Update asks for the next tick while live.
Cmd Model::uptimeTimer() const {
  return termui::Tick<Msg>(Cmds.UptimeInterval, [] { return types::UptimeTickMsg{}; });
}

Cmd Model::lobbyKill() const {
  // Ending the lobby ends the owner's attach to it, and the orchestrator then
  // follows the owner into the stream's session. When the program ends first
  // the orchestrator's clean-up removes the lobby instead.
  return Cmd([delay = Cmds.LobbyKillDelay](const termui::Context& ctx) {
    if (!ctx.SleepFor(delay)) return;
    tmux::KillSession(tmux::kLobbySession);
  });
}

}  // namespace orvane::tui
