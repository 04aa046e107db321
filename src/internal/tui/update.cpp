#include <cstdio>

#include "internal/session/session.h"
#include "internal/tui/model.h"

namespace orvane::tui {
namespace {

using types::Phase;

std::string errText(const std::optional<errors::Error>& err, const char* fallback) {
  return err ? err->message : std::string(fallback);
}

// Applies edit to the stream's session file when it can be read; nothing is
// written otherwise (no stream yet, or the file is gone).
template <class F>
void editSessionFile(const std::string& streamID, F edit) {
  if (streamID.empty()) return;
  auto path = session::SessionFilePath(streamID);
  if (!path) return;
  auto sf = session::ReadSessionFile(*path);
  if (!sf) return;
  edit(*sf);
  (void)session::WriteSessionFile(*sf);
}

}  // namespace

Cmd Model::Init() { return {}; }

Cmd Model::Update(const Msg& msg) {
  if (auto* m = std::get_if<types::StartStreamRequestMsg>(&msg)) return onStartRequest(*m);
  if (auto* m = std::get_if<types::StreamStartedMsg>(&msg)) return onStarted(*m);
  if (auto* m = std::get_if<types::StreamErrorMsg>(&msg)) return onStartError(*m);
  if (std::holds_alternative<types::UptimeTickMsg>(msg)) return onUptimeTick();
  if (auto* m = std::get_if<types::ChatMsgReceived>(&msg)) return onChat(*m);
  if (auto* m = std::get_if<types::ImageQueuedMsg>(&msg)) return onImageQueued(*m);
  if (auto* m = std::get_if<types::FKeyActionMsg>(&msg)) return onFKey(*m);
  if (auto* m = std::get_if<types::PaneSpawnedMsg>(&msg)) return onPaneSpawned(*m);
  if (auto* m = std::get_if<types::PaneClosedMsg>(&msg)) return onPaneClosed(*m);
  if (auto* m = std::get_if<types::ControlStopMsg>(&msg)) return onStop(*m);
  if (std::holds_alternative<types::StreamStoppedMsg>(msg)) return termui::Quit<Msg>();
  // ControlRestartMsg: the control server has already restarted the main pane
  // the way the request asked (fresh or resumed); restarting it once more
  // here would always resume and undo a cleared context, so nothing is done.
  // ControlServerChangedMsg: the control server already updated the status
  // and the session file. ClaudeRestartedMsg, keys and sizes: nothing to do.
  return {};
}

Cmd Model::onStartRequest(const types::StartStreamRequestMsg& m) {
  PromptSharing = m.PromptSharing;
  ShareProjectInfo = m.ShareProjectInfo;
  Phase = Phase::PhaseStarting;
  {
    std::lock_guard<std::mutex> lk(Status->Mu);
    Status->Phase = "starting";
  }
  Status->BroadcastEvent(types::PhaseEvent("starting"));
  return startStreamCmd();
}

Cmd Model::onStarted(const types::StreamStartedMsg& m) {
  Phase = Phase::PhaseLive;
  StreamID = m.StreamID;
  TtydPID = m.PID;
  ClaudeSessionID = m.ClaudeSessionID;
  TmuxSession = "orvane-" + m.StreamID;
  StartTime = std::chrono::steady_clock::now();
  Cmds.Tmux({"set-option", "-t", TmuxSession, "status-left",
             " 🔴 TOLVERN LIVE  /lives/" + StreamID + " "});
  if (!m.MainPane.PaneId.empty()) {
    Panes = {m.MainPane};
    ActivePaneIdx = 0;
  }
  {
    std::lock_guard<std::mutex> lk(Status->Mu);
    Status->StreamID = StreamID;
    Status->URL = m.URL;
    Status->Phase = "live";
    Status->ClaudeSessionID = ClaudeSessionID;
    Status->TmuxSession = TmuxSession;
  }
  Status->BroadcastEvent(types::PhaseEvent("live", StreamID));
  return termui::Batch<Msg>({lobbyKill(), uptimeTimer()});
}

Cmd Model::onStartError(const types::StreamErrorMsg& m) {
  if (Phase == Phase::PhaseWaiting || Phase == Phase::PhaseStarting) {
    Phase = Phase::PhaseWaiting;
    {
      std::lock_guard<std::mutex> lk(Status->Mu);
      Status->Phase = "menu";
    }
    Status->BroadcastEvent(types::ErrorEvent(errText(m.Err, "stream start failed")));
    return {};
  }
  Phase = Phase::PhaseMenu;
  return {};
}

Cmd Model::onUptimeTick() {
  // Outside live the tick is dropped, which ends the timer chain.
  if (Phase != Phase::PhaseLive) return {};
  Uptime = std::chrono::round<std::chrono::seconds>(std::chrono::steady_clock::now() - StartTime);
  std::string text = FormatUptime(Uptime);
  {
    std::lock_guard<std::mutex> lk(Status->Mu);
    Status->Uptime = text;
  }
  return uptimeTimer();
}

Cmd Model::onChat(const types::ChatMsgReceived& m) {
  if (m.Msg.Type == "viewers") {
    std::lock_guard<std::mutex> lk(Status->Mu);
    Status->Viewers = m.Msg.Count;
  }
  return {};
}

Cmd Model::onImageQueued(const types::ImageQueuedMsg& m) {
  PendingImages.push_back(m.Img);
  ++ImageApprovals;
  {
    std::lock_guard<std::mutex> lk(Status->Mu);
    Status->PendingImages = ImageApprovals;
  }
  if (!TmuxSession.empty()) {
    Cmds.Tmux({"set-option", "-t", TmuxSession, "status-right",
               " +" + std::to_string(ImageApprovals) + " imgs | LIVE "});
  }
  return {};
}

Cmd Model::onFKey(const types::FKeyActionMsg& m) {
  if (Phase != Phase::PhaseLive) return {};
  const int n = static_cast<int>(Panes.size());
  if (m.Key == "f2") return addPaneCmd();
  if (m.Key == "f3") {
    if (ActivePaneIdx > 0) {
      --ActivePaneIdx;
      Cmds.NotifyActivePaneChange(Panes, ActivePaneIdx);
    }
    return {};
  }
  if (m.Key == "f4") {
    if (ActivePaneIdx < n - 1) {
      ++ActivePaneIdx;
      Cmds.NotifyActivePaneChange(Panes, ActivePaneIdx);
    }
    return {};
  }
  if (m.Key == "f5") {
    if (n > 1) return closePaneCmd(Panes[static_cast<size_t>(ActivePaneIdx)]);
    return {};
  }
  return {};
}

Cmd Model::onPaneSpawned(const types::PaneSpawnedMsg& m) {
  Panes.push_back(m.Pane);
  editSessionFile(StreamID, [&](types::SessionFile& sf) {
    sf.Panes.push_back({m.Pane.PaneId, m.Pane.ClaudeSessionID});
  });
  return {};
}

Cmd Model::onPaneClosed(const types::PaneClosedMsg& m) {
  if (m.Err) std::fprintf(stderr, "[pane] close error for %s: %s\n", m.PaneId.c_str(), m.Err->message.c_str());
  for (auto it = Panes.begin(); it != Panes.end(); ++it) {
    if (it->PaneId == m.PaneId) {
      Panes.erase(it);
      break;
    }
  }
  const int n = static_cast<int>(Panes.size());
  if (ActivePaneIdx >= n) ActivePaneIdx = n > 0 ? n - 1 : 0;
  {
    std::lock_guard<std::mutex> lk(Status->Mu);
    if (Status->Panes) {
      auto& list = *Status->Panes;
      for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->PaneId == m.PaneId) {
          list.erase(it);
          break;
        }
      }
    }
  }
  editSessionFile(StreamID, [&](types::SessionFile& sf) {
    std::erase_if(sf.Panes, [&](const types::SessionFilePaneEntry& e) { return e.PaneId == m.PaneId; });
  });
  return {};
}

Cmd Model::onStop(const types::ControlStopMsg& m) {
  if (Phase == Phase::PhaseLive) {
    Phase = Phase::PhaseStopping;
    return stopStreamCmd(m);
  }
  // A stop sequence is already running and ends the program when it is done;
  // quitting now would cut it short (no end event, files left behind).
  if (Phase == Phase::PhaseStopping) return {};
  return termui::Quit<Msg>();
}

}  // namespace orvane::tui
