// The commands the state machine issues. Each captures copies of what it
// needs, so it can run on its own thread while the model moves on.
#include <signal.h>

#include <cstdio>

#include "internal/stream/lifecycle.h"
#include "internal/stream/pane.h"
#include "internal/stream/workspace.h"
#include "internal/tui/model.h"
#include "proc/proc.h"

namespace orvane::tui {

Commands DefaultCommands() {
  Commands c;
  c.StartStream = [](bool shareProjectInfo, const std::string& resumeStreamID, const std::string& claudeResumeID,
                     types::SharedStatus& status) -> StartResult {
    return stream::StartStream(shareProjectInfo, resumeStreamID, claudeResumeID, status);
  };
  c.StopStream = [](int64_t pid, const std::string& sessionName, const std::string& streamID,
                    const std::vector<types::PaneInfo>& panes, bool keepTmux,
                    const std::vector<std::string>& stopMessage) {
    stream::StopStream(pid, sessionName, streamID, panes, keepTmux, stopMessage);
  };
  c.SpawnPane = stream::SpawnPane;
  c.NotifyActivePaneChange = [](const std::vector<types::PaneInfo>& panes, int idx) {
    stream::NotifyActivePaneChange(panes, idx);
  };
  c.Tmux = [](const std::vector<std::string>& args) {
    proc::Options o;
    o.argv = {"tmux"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    (void)proc::Run(o);
  };
  c.KillProcess = [](int64_t pid) {
    if (pid > 0) (void)kill(static_cast<pid_t>(pid), SIGKILL);
  };
  return c;
}

Model WaitingModel(types::SharedStatus& status) {
  Model m;
  m.Status = &status;
  m.Cmds = DefaultCommands();
  return m;
}

std::string FormatUptime(std::chrono::seconds d) {
  long long s = d.count();
  if (s < 0) s = 0;
  long long h = s / 3600, m = (s % 3600) / 60, sec = s % 60;
  if (h > 0) return std::to_string(h) + "h" + std::to_string(m) + "m" + std::to_string(sec) + "s";
  if (m > 0) return std::to_string(m) + "m" + std::to_string(sec) + "s";
  return std::to_string(sec) + "s";
}

Cmd Model::startStreamCmd() const {
  return Cmd([start = Cmds.StartStream, share = ShareProjectInfo, resume = ResumeStreamID,
              status = Status]() -> Msg {
    return termui::Widen<Msg>(start(share, resume, "", *status));
  });
}

Cmd Model::stopStreamCmd(const types::ControlStopMsg& m) const {
  return Cmd([stop = Cmds.StopStream, pid = TtydPID, session = TmuxSession, id = StreamID,
              panes = Panes, keep = ResumeMode,
              texts = std::vector<std::string>{m.Message, m.Conclusion, m.GitCommit, m.GitBranch}]() -> Msg {
    stop(pid, session, id, panes, keep, texts);
    return types::StreamStoppedMsg{};
  });
}

Cmd Model::addPaneCmd() const {
  const int n = static_cast<int>(Panes.size()) + 1;
  return Cmd([spawn = Cmds.SpawnPane, session = TmuxSession, id = StreamID,
              paneId = "pane" + std::to_string(n), name = "Pane " + std::to_string(n),
              status = Status]() -> Msg {
    auto pane = spawn(session, id, paneId, name, status, "");
    if (!pane) return types::PaneClosedMsg{paneId, pane.error()};
    return types::PaneSpawnedMsg{std::move(*pane)};
  });
}

Cmd Model::closePaneCmd(const types::PaneInfo& pane) const {
  return Cmd([tmux = Cmds.Tmux, killProc = Cmds.KillProcess, session = TmuxSession,
              paneId = pane.PaneId, ttyd = pane.TtydPID]() -> Msg {
    if (ttyd > 0) killProc(ttyd);
    tmux({"kill-session", "-t", session + "-ttyd-" + paneId});
    tmux({"kill-window", "-t", session + ":" + paneId});
    return types::PaneClosedMsg{paneId, std::nullopt};
  });
}

Cmd Model::uptimeTimer() const {
  return termui::Tick<Msg>(Cmds.UptimeInterval, [] { return types::UptimeTickMsg{}; });
}

Cmd Model::lobbyKill() const {
  // Ending the lobby ends the owner's attach to it, and the orchestrator then
  // follows the owner into the stream's session. When the program ends first
  // the orchestrator's clean-up removes the lobby instead.
  return Cmd([tmux = Cmds.Tmux, delay = Cmds.LobbyKillDelay](const termui::Context& ctx) {
    if (!ctx.SleepFor(delay)) return;
    tmux({"kill-session", "-t", kLobbySession});
  });
}

}  // namespace orvane::tui
