// The real blocking work behind the effects: the stream package, tmux and
// the session file. Each runs on the orchestrator's pool.
#include "internal/orchestrator/orchestrator.h"
#include "internal/session/session.h"
#include "internal/stream/agent.h"
#include "internal/tmux/tmux.h"

namespace orvane::orchestrator {

Work DefaultWork() {
  Work w;
  w.StartStream = [](const stream::StartRequest& r) { return stream::StartStream(r); };
  w.SpawnPane = stream::SpawnPane;
  w.BeginStop = [](const StopStream& s) { stream::BeginStop(s.Session, s.StreamID, s.Panes, s.Texts); };
  w.FinishStop = [](const StopStream& s) {
    stream::FinishStop(s.TtydPID, s.Session, s.StreamID, s.Panes, s.KeepTmux);
  };
  w.ClosePane = [](const ClosePane& c) { stream::ClosePane(c.Session, c.PaneId, c.TtydPID, c.ShowFirst); };
  w.RestartAgent = [](const RestartAgent& r, const std::vector<std::pair<std::string, std::string>>& env) {
    return stream::DoRestartClaude(config::WithVariables(*config::Current(), env), r.Session, r.Resume,
                                   r.ClaudeSessionID, {r.PaneId});
  };
  w.NewPin = [](const NewPin& n) { return stream::RequestNewPin(n.Host, n.StreamID); };
  w.SetOption = [](const SetOption& o) { tmux::SetOption(o.Session, o.Name, o.Value); };
  w.SelectWindow = [](const SelectWindow& s) { tmux::SelectWindow(s.Session, s.Window); };
  w.SaveSession = [](const SaveSession& s) {
    if (s.StreamID.empty()) return;
    auto path = session::SessionFilePath(s.StreamID);
    if (!path) return;
    // Only a file that is there: the stop removes it, and a late save must
    // not bring it back.
    auto sf = session::ReadSessionFile(*path);
    if (!sf) return;
    sf->ServerHost = s.ServerHost;
    sf->NextPane = s.NextPane;
    sf->Panes = s.Panes;
    (void)session::WriteSessionFile(*sf);
  };
  w.KillProcess = stream::KillTerminalServer;
  w.KillLobby = [] { tmux::KillSession(tmux::kLobbySession); };
  return w;
}

}  // namespace orvane::orchestrator
