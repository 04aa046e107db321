#include <algorithm>
#include <utility>

#include "internal/orchestrator/model.h"
#include "internal/tmux/tmux.h"
#include "internal/protocol/protocol.h"
#include "jsonutil/jsonutil.h"

namespace orvane::orchestrator {
namespace {

using types::Phase;

std::string errText(const std::optional<errors::Error>& err, const char* fallback) {
  return err ? err->message : std::string(fallback);
}

void answer(Effects& fx, const types::VerdictPtr& v, std::string refusal = "") {
  if (v) fx.push_back(Answer{v, std::move(refusal)});
}

}  // namespace

Model WaitingModel(std::string serverHost) {
  Model m;
  m.ServerHost = std::move(serverHost);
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

std::string ActivePaneMetadata(const std::string& paneId) {
  jsonutil::ordered_json j;
  j["paneId"] = paneId;
  j["type"] = "active_pane";
  return jsonutil::Compact(j);
}

Effects Model::Update(const Msg& msg) {
  Effects fx;
  std::visit([&](const auto& m) { on(m, fx); }, msg);
  return fx;
}

types::StatusView Model::View() const {
  types::StatusView v;
  v.Phase = Phase;
  v.StreamID = StreamID;
  v.URL = URL;
  v.PinCode = PinCode;
  v.Viewers = Viewers;
  v.WrongJoinCodes = WrongJoinCodes;
  v.NewPinPending = NewPinPending;
  v.NewPinError = NewPinError;
  v.StartError = StartError;
  v.Uptime = Uptime;
  v.ClaudeSessionID = ClaudeSessionID;
  v.PendingImages = ImageApprovals;
  v.TmuxSession = TmuxSession;
  v.ServerHost = ServerHost;
  if ((Phase == Phase::kLive || Phase == Phase::kStopping) && StartTime != decltype(StartTime){}) v.LiveSince = StartTime;
  if (!Panes.empty()) {
    v.Panes.emplace();
    for (const auto& p : Panes) {
      v.Panes->push_back({p.PaneId, p.Name, p.PaneId == ActivePane});
      if (Reconnecting.contains(p.PaneId)) v.Reconnecting.push_back(p.PaneId);
      if (Failed.contains(p.PaneId)) v.Failed.push_back(p.PaneId);
    }
  }
  return v;
}

int Model::paneIndex(const std::string& paneId) const {
  for (size_t i = 0; i < Panes.size(); ++i)
    if (Panes[i].PaneId == paneId) return static_cast<int>(i);
  return -1;
}

void Model::setActive(const std::string& paneId, Effects& fx) {
  if (paneIndex(paneId) < 0 || paneId == ActivePane) return;
  ActivePane = paneId;
  // The main pane's relay carries the stream-wide messages.
  fx.push_back(SendMetadata{Panes.front().PaneId, ActivePaneMetadata(paneId), {}});
}

void Model::saveSession(Effects& fx) const {
  SaveSession s{StreamID, ServerHost, NextPane, {}};
  for (const auto& p : Panes) s.Panes.push_back({p.PaneId, p.ClaudeSessionID});
  fx.push_back(std::move(s));
}

void Model::stopStream(const types::ControlStopMsg& m, Effects& fx) const {
  fx.push_back(orchestrator::StopStream{TtydPID, TmuxSession, StreamID, ServerHost, Panes, ResumeMode,
                                        {m.Message, m.Conclusion, m.GitCommit, m.GitBranch}});
}

void Model::on(const types::StartStreamRequestMsg& m, Effects& fx) {
  // A second start would replace the panes of the running stream and orphan
  // their terminal servers and relays.
  if (Phase != Phase::kMenu) {
    answer(fx, m.Answer, "a stream is already " + std::string(types::PhaseText(Phase)));
    return;
  }
  PromptSharing = m.PromptSharing;
  ShareProjectInfo = m.ShareProjectInfo;
  StartError.clear();
  Phase = Phase::kStarting;
  // Answered after the status says "starting", so whoever asked then sees it.
  answer(fx, m.Answer);
  fx.push_back(Event{types::PhaseEvent("starting")});
  fx.push_back(orchestrator::StartStream{ShareProjectInfo, ResumeStreamID, m.ClaudeResumeID, ServerHost});
}

void Model::on(const types::StreamStartedMsg& m, Effects& fx) {
  StreamID = m.StreamID;
  URL = m.URL;
  PinCode = m.PinCode;
  KeyboardPin = m.KeyboardPin;
  ServerEnv = m.Env;
  TtydPID = m.PID;
  ClaudeSessionID = m.ClaudeSessionID;
  TmuxSession = tmux::StreamSession(m.StreamID);
  StartTime = m.At;
  NextPane = std::max(NextPane, m.NextPane);
  if (!m.MainPane.PaneId.empty()) {
    Panes = {m.MainPane};
    ActivePane = m.MainPane.PaneId;
    fx.push_back(StartRelay{m.MainPane, StreamID, KeyboardPin});
    fx.push_back(Event{types::PaneAddedEvent(m.MainPane.PaneId, m.MainPane.Name)});
    if (!m.StreamInfo.empty()) fx.push_back(SendMetadata{m.MainPane.PaneId, m.StreamInfo, kStreamInfoDelay});
    if (!m.Capabilities.empty()) fx.push_back(SendMetadata{m.MainPane.PaneId, m.Capabilities, kCapabilitiesDelay});
  }
  fx.push_back(Event{types::PhaseEvent("live", StreamID)});
  if (StopAfterStart) {
    // The owner left while the start ran: the stream ends as any other.
    Phase = Phase::kStopping;
    stopStream(*StopAfterStart, fx);
    return;
  }
  Phase = Phase::kLive;
  fx.push_back(SetOption{TmuxSession, "status-left", " 🔴 TOLVERN LIVE  /lives/" + StreamID + " "});
  fx.push_back(KillLobby{kLobbyKillDelay});
  fx.push_back(Tick{kUptimeInterval});
}

void Model::on(const types::StreamErrorMsg& m, Effects& fx) {
  if (Phase != Phase::kStarting) return;
  Phase = Phase::kMenu;
  StartError = errText(m.Err, "stream start failed");
  fx.push_back(Event{types::ErrorEvent(StartError)});
  // A stop came while starting: with nothing started, the program ends now.
  if (StopAfterStart) fx.push_back(Quit{});
}

void Model::on(const types::ControlStopMsg& m, Effects& fx) {
  switch (Phase) {
    case Phase::kLive:
      Phase = Phase::kStopping;
      fx.push_back(Event{types::PhaseEvent("stopping")});
      stopStream(m, fx);
      break;
    case Phase::kStarting:
      // Ending now would leave the stream being built running and
      // registered; the start's end carries the stop out.
      if (!StopAfterStart) StopAfterStart = m;
      break;
    case Phase::kStopping:
      // A stop sequence is already running and ends the program when done.
      break;
    case Phase::kMenu:
      fx.push_back(Quit{});
      break;
  }
  // Answered once the status shows the stop under way.
  answer(fx, m.Answer);
}

void Model::on(const types::StreamStoppedMsg&, Effects& fx) { fx.push_back(Quit{}); }

void Model::on(const types::UptimeTickMsg& m, Effects& fx) {
  // Outside live the tick is dropped, which ends the timer chain.
  if (Phase != Phase::kLive) return;
  Uptime = FormatUptime(std::chrono::round<std::chrono::seconds>(m.At - StartTime));
  fx.push_back(Tick{kUptimeInterval});
}

void Model::on(const types::ChatMsgReceived& m, Effects&) {
  if (m.Msg.Type == "viewers") Viewers = m.Msg.Count;
  // The chat is the server's, shared by its streams: an alert about another
  // stream, or one before this stream has an id, is not the owner's news.
  if (m.Msg.Type == "join_code_alert" && !StreamID.empty() && m.Msg.StreamID == StreamID && m.Msg.Count > 0)
    WrongJoinCodes = m.Msg.Count;
}

void Model::on(const types::NewPinRequestMsg& m, Effects& fx) {
  if (Phase != Phase::kLive) return answer(fx, m.Answer, "no stream is live");
  // One at a time: with two answers racing, the code shown and the code the
  // relays check could come from different ones.
  if (NewPinPending) return answer(fx, m.Answer, "a new join code is already being asked for");
  NewPinPending = true;
  NewPinError.clear();
  answer(fx, m.Answer);
  fx.push_back(NewPin{ServerHost, StreamID});
}

void Model::on(const types::NewPinResultMsg& m, Effects& fx) {
  if (m.StreamID != StreamID) return;
  NewPinPending = false;
  if (m.Err) {
    NewPinError = m.Err->message;
    return;
  }
  // The alert was about the old code, which no longer lets anyone type.
  PinCode = m.Pin;
  KeyboardPin = m.Pin;
  WrongJoinCodes = 0;
  NewPinError.clear();
  fx.push_back(UseKeyboardPin{m.Pin});
}

void Model::on(const types::ImageQueuedMsg& m, Effects& fx) {
  PendingImages.push_back(m.Img);
  ++ImageApprovals;
  // Before live there is no stream session to show it on.
  if (!TmuxSession.empty())
    fx.push_back(SetOption{TmuxSession, "status-right", " +" + std::to_string(ImageApprovals) + " imgs | LIVE "});
}

void Model::on(const types::FKeyActionMsg& m, Effects& fx) {
  // F10 stops the broadcast, also one still starting; the lobby's own quit
  // is the menu's, so there it does nothing.
  if (m.Key == "f10") {
    if (Phase == Phase::kLive || Phase == Phase::kStarting) on(types::ControlStopMsg{}, fx);
    return;
  }
  if (Phase != Phase::kLive) return;
  if (m.Key == "f2") {
    // Taken now, before the pane exists, so two quick presses get two ids;
    // kept in the session file so a resumed stream goes on counting.
    PanesToAdd.push_back("pane" + std::to_string(NextPane++));
    saveSession(fx);
    return nextPane(fx);
  }
  // The keys below act on the active pane, which follows the window the
  // owner looks at as the watch on the stream's session reports it.
  const int idx = paneIndex(ActivePane);
  if (idx < 0) return;
  if (m.Key == "f3" || m.Key == "f4") {
    const int n = static_cast<int>(Panes.size());
    const int target = std::clamp(idx + (m.Key == "f3" ? -1 : 1), 0, n - 1);
    setActive(Panes[static_cast<size_t>(target)].PaneId, fx);
    fx.push_back(SelectWindow{TmuxSession, ActivePane});
    return;
  }
  const types::PaneInfo& pane = Panes[static_cast<size_t>(idx)];
  if (m.Key == "f5") {
    // The main pane holds the conversation the stream is about; the bar
    // says it cannot be closed.
    if (pane.PaneId == tmux::kMainWindow || idx == 0 || Closing.contains(pane.PaneId)) return;
    Closing.insert(pane.PaneId);
    // The owner looks at it: the pane before it is shown instead.
    fx.push_back(ClosePane{TmuxSession, pane.PaneId, Panes[static_cast<size_t>(idx - 1)].PaneId, pane.TtydPID});
    return;
  }
  if (m.Key == "f6") fx.push_back(RestartAgent{TmuxSession, pane.PaneId, pane.ClaudeSessionID, true});
}

void Model::on(const types::RestartAgentMsg& m, Effects& fx) {
  const int idx = paneIndex(ActivePane);
  if (Phase != Phase::kLive || idx < 0) return;
  const types::PaneInfo& pane = Panes[static_cast<size_t>(idx)];
  fx.push_back(RestartAgent{TmuxSession, pane.PaneId, pane.ClaudeSessionID, m.Resume});
}

void Model::on(const types::CurrentWindowMsg& m, Effects& fx) {
  ShownWindow = m.Window;
  // An agent window there is the active pane; on a screen window (info,
  // help) the owner still means the agent pane they came from.
  if (Phase == Phase::kLive) setActive(m.Window, fx);
}

void Model::on(const types::ClaudeRestartedMsg& m, Effects& fx) {
  if (m.Err) fx.push_back(Log{"[restart] " + m.PaneId + ": " + m.Err->message});
}

void Model::nextPane(Effects& fx) {
  if (AddingPane || PanesToAdd.empty() || Phase != Phase::kLive) return;
  AddingPane = true;
  std::string paneId = PanesToAdd.front();
  PanesToAdd.pop_front();
  fx.push_back(SpawnPane{TmuxSession, StreamID, paneId, "Pane " + paneId.substr(4), ServerEnv});
}

void Model::on(const types::PaneSpawnedMsg& m, Effects& fx) {
  AddingPane = false;
  // A pane that arrives after the stop began would outlive the stream.
  if (Phase != Phase::kLive) {
    fx.push_back(ClosePane{TmuxSession, m.Pane.PaneId, "", m.Pane.TtydPID});
    return;
  }
  Panes.push_back(m.Pane);
  fx.push_back(StartRelay{m.Pane, StreamID, KeyboardPin});
  saveSession(fx);
  fx.push_back(Event{types::PaneAddedEvent(m.Pane.PaneId, m.Pane.Name)});
  // tmux shows a new window at once, and the watch may have said so before
  // the pane was done; unless the owner has moved on to another agent pane
  // meanwhile, the new one is active.
  setActive(paneIndex(ShownWindow) >= 0 ? ShownWindow : m.Pane.PaneId, fx);
  nextPane(fx);
}

void Model::on(const types::PaneAddFailedMsg& m, Effects& fx) {
  AddingPane = false;
  fx.push_back(Log{"[pane] failed to add " + m.PaneId + ": " + m.Err.message});
  nextPane(fx);
}

void Model::on(const types::PaneClosedMsg& m, Effects& fx) {
  const int idx = paneIndex(m.PaneId);
  if (idx < 0) return;
  Panes.erase(Panes.begin() + idx);
  Reconnecting.erase(m.PaneId);
  Failed.erase(m.PaneId);
  Closing.erase(m.PaneId);
  saveSession(fx);
  if (m.PaneId != ActivePane || Panes.empty()) return;
  // The owner was looking at it (the close showed the pane before it, and
  // the watch has not said so yet): show the pane before it.
  ActivePane.clear();
  setActive(Panes[static_cast<size_t>(std::max(idx - 1, 0))].PaneId, fx);
  fx.push_back(SelectWindow{TmuxSession, ActivePane});
}

void Model::on(const types::RelayConnectedMsg& m, Effects& fx) {
  // A relay that dialled the old server just before a change moves too.
  if (m.Host != ServerHost) {
    fx.push_back(Reconnect{m.PaneId});
    return;
  }
  Reconnecting.erase(m.PaneId);
}

void Model::on(const types::RelayDownMsg& m, Effects&) {
  // A relay of a pane being made reports before the pane joins the list;
  // it is shown once known.
  if ((Phase == Phase::kLive || Phase == Phase::kStarting) && !Failed.contains(m.PaneId)) Reconnecting.insert(m.PaneId);
}

void Model::on(const types::PaneTerminalEndedMsg& m, Effects& fx) {
  // Killed on purpose: by the stop, or by a close that reaps it itself.
  const int idx = paneIndex(m.PaneId);
  if (Phase != Phase::kLive || idx < 0 || Closing.contains(m.PaneId)) return;
  types::PaneInfo& pane = Panes[static_cast<size_t>(idx)];
  fx.push_back(Log{"[pane] " + m.PaneId + ": its terminal server ended; the pane is no longer broadcast"});
  Failed.insert(m.PaneId);
  Reconnecting.erase(m.PaneId);
  // Forgotten before it is reaped, so no later effect kills by a pid the
  // system may give to another process.
  const int64_t pid = std::exchange(pane.TtydPID, 0);
  if (TtydPID == pid) TtydPID = 0;
  if (pid > 0) fx.push_back(KillProcess{pid});
}

void Model::on(const types::ChatConnectedMsg& m, Effects& fx) {
  if (m.Host != ServerHost && !ServerHost.empty()) fx.push_back(ReconnectChat{});
}

void Model::on(const types::ServerChangeMsg& m, Effects& fx) {
  ServerHost = m.Host;
  if (!StreamID.empty()) URL = protocol::BuildViewerURL(ServerHost, StreamID);
  if (!StreamID.empty()) saveSession(fx);
  // After the status names the new server: each connection dials the host
  // it reads then.
  fx.push_back(Reconnect{});
  fx.push_back(ReconnectChat{});
}

}  // namespace orvane::orchestrator
