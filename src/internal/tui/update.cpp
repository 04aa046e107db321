#include <algorithm>
#include <cstdio>
#include <utility>

#include "internal/protocol/protocol.h"
#include "internal/redact/redact.h"
#include "internal/session/session.h"
#include "internal/tmux/tmux.h"
#include "internal/tui/model.h"
#include "internal/util/util.h"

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

void closeConn(const types::ConnHandlePtr& c) {
  if (c && c->Close) c->Close();
}

}  // namespace

Cmd Model::Init() { return {}; }

Cmd Model::Update(const Msg& msg) {
  Cmd c = std::visit([this](const auto& m) { return on(m); }, msg);
  Publish();
  return c;
}

void Model::Publish() const {
  if (Status == nullptr) return;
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
  // The relays redact on their own threads; the count shows here at the next
  // message, like the metadata drops below.
  v.Redact = redact::Active()->Enabled();
  v.Redactions = redact::Count();
  if ((Phase == Phase::kLive || Phase == Phase::kStopping) && StartTime != decltype(StartTime){}) v.LiveSince = StartTime;
  if (!Panes.empty()) {
    v.Panes.emplace();
    for (const auto& p : Panes) {
      v.Panes->push_back({p.PaneId, p.Name, p.PaneId == ActivePane});
      if (Reconnecting.contains(p.PaneId)) v.Reconnecting.push_back(p.PaneId);
      if (Failed.contains(p.PaneId)) v.Failed.push_back(p.PaneId);
      // The queue counts its own drops; they happen on other threads and
      // show here at the next message (the uptime tick comes every second).
      if (p.MetaCh) v.MetadataDropped += p.MetaCh->Dropped();
    }
  }
  Status->Publish(std::move(v));
}

int Model::paneIndex(const std::string& paneId) const {
  for (size_t i = 0; i < Panes.size(); ++i)
    if (Panes[i].PaneId == paneId) return static_cast<int>(i);
  return -1;
}

void Model::setActive(const std::string& paneId) {
  const int idx = paneIndex(paneId);
  if (idx < 0 || paneId == ActivePane) return;
  ActivePane = paneId;
  if (Cmds.NotifyActivePaneChange) Cmds.NotifyActivePaneChange(Panes, idx);
}

Cmd Model::on(const termui::KeyMsg&) { return {}; }
Cmd Model::on(const termui::WindowSizeMsg&) { return {}; }

Cmd Model::on(const types::StartStreamRequestMsg& m) {
  // A second start would replace the panes of the running stream and orphan
  // their terminal servers and relays.
  if (Phase != Phase::kMenu) {
    types::Refuse(m.Answer, "a stream is already " + std::string(types::PhaseText(Phase)));
    return {};
  }
  PromptSharing = m.PromptSharing;
  ShareProjectInfo = m.ShareProjectInfo;
  StartError.clear();
  Phase = Phase::kStarting;
  // Published before the start runs (the main pane's relay reads the host)
  // and before the answer, so whoever asked then sees the start.
  Publish();
  types::Accept(m.Answer);
  Status->BroadcastEvent(types::PhaseEvent("starting"));
  return startStreamCmd(m.ClaudeResumeID);
}

Cmd Model::on(const types::StreamStartedMsg& m) {
  StreamID = m.StreamID;
  URL = m.URL;
  PinCode = m.PinCode;
  TtydPID = m.PID;
  ClaudeSessionID = m.ClaudeSessionID;
  TmuxSession = tmux::StreamSession(m.StreamID);
  StartTime = std::chrono::steady_clock::now();
  NextPane = std::max(NextPane, m.NextPane);
  if (!m.MainPane.PaneId.empty()) {
    Panes = {m.MainPane};
    ActivePane = m.MainPane.PaneId;
    Status->BroadcastEvent(types::PaneAddedEvent(m.MainPane.PaneId, m.MainPane.Name));
  }
  Status->BroadcastEvent(types::PhaseEvent("live", StreamID));
  if (StopAfterStart) {
    // The owner left while the start ran: the stream ends as any other.
    Phase = Phase::kStopping;
    return stopStreamCmd(*StopAfterStart);
  }
  Phase = Phase::kLive;
  tmux::SetOption(TmuxSession, "status-left", " 🔴 TOLVERN LIVE  /lives/" + StreamID + " ");
  return termui::Batch<Msg>({lobbyKill(), uptimeTimer()});
}

Cmd Model::on(const types::StreamErrorMsg& m) {
  if (Phase != Phase::kStarting) return {};
  Phase = Phase::kMenu;
  StartError = errText(m.Err, "stream start failed");
  Status->BroadcastEvent(types::ErrorEvent(StartError));
  // A stop came while starting: with nothing started, the program ends now.
  if (StopAfterStart) return termui::Quit<Msg>();
  return {};
}

Cmd Model::on(const types::ControlStopMsg& m) {
  Cmd next;
  switch (Phase) {
    case Phase::kLive:
      Phase = Phase::kStopping;
      Status->BroadcastEvent(types::PhaseEvent("stopping"));
      next = stopStreamCmd(m);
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
      next = termui::Quit<Msg>();
      break;
  }
  // Answered once the status shows the stop under way.
  Publish();
  types::Accept(m.Answer);
  return next;
}

Cmd Model::on(const types::StreamStoppedMsg&) { return termui::Quit<Msg>(); }

Cmd Model::on(const types::UptimeTickMsg&) {
  // Outside live the tick is dropped, which ends the timer chain.
  if (Phase != Phase::kLive) return {};
  Uptime = FormatUptime(std::chrono::round<std::chrono::seconds>(std::chrono::steady_clock::now() - StartTime));
  return uptimeTimer();
}

Cmd Model::on(const types::ChatMsgReceived& m) {
  if (m.Msg.Type == "viewers") Viewers = m.Msg.Count;
  // The chat is the server's, shared by its streams: an alert about another
  // stream, or one before this stream has an id, is not the owner's news.
  if (m.Msg.Type == "join_code_alert" && !StreamID.empty() && m.Msg.StreamID == StreamID && m.Msg.Count > 0)
    WrongJoinCodes = m.Msg.Count;
  return {};
}

Cmd Model::on(const types::NewPinRequestMsg& m) {
  if (Phase != Phase::kLive) {
    types::Refuse(m.Answer, "no stream is live");
    return {};
  }
  // One at a time: with two answers racing, the code shown and the code the
  // relays check could come from different ones.
  if (NewPinPending) {
    types::Refuse(m.Answer, "a new join code is already being asked for");
    return {};
  }
  NewPinPending = true;
  NewPinError.clear();
  Publish();
  types::Accept(m.Answer);
  return newPinCmd();
}

Cmd Model::on(const types::NewPinResultMsg& m) {
  if (m.StreamID != StreamID) return {};
  NewPinPending = false;
  if (m.Err) {
    NewPinError = m.Err->message;
    return {};
  }
  // The alert was about the old code, which no longer lets anyone type.
  PinCode = m.Pin;
  WrongJoinCodes = 0;
  NewPinError.clear();
  return {};
}

Cmd Model::on(const types::ImageQueuedMsg& m) {
  PendingImages.push_back(m.Img);
  ++ImageApprovals;
  // Before live there is no stream session to show it on.
  if (!TmuxSession.empty())
    tmux::SetOption(TmuxSession, "status-right", " +" + std::to_string(ImageApprovals) + " imgs | LIVE ");
  return {};
}

Cmd Model::on(const types::FKeyActionMsg& m) {
  // F10 stops the broadcast, also one still starting; the lobby's own quit
  // is the menu's, so there it does nothing.
  if (m.Key == "f10") {
    if (Phase == Phase::kLive || Phase == Phase::kStarting) return on(types::ControlStopMsg{});
    return {};
  }
  if (Phase != Phase::kLive) return {};
  if (m.Key == "f2") {
    // Taken now, before the pane exists, so two quick presses get two ids;
    // kept in the session file so a resumed stream goes on counting.
    PanesToAdd.push_back("pane" + std::to_string(NextPane++));
    editSessionFile(StreamID, [&](types::SessionFile& sf) { sf.NextPane = NextPane; });
    return nextPaneCmd();
  }
  // The keys below act on the active pane, which follows the window the
  // owner looks at as the watch on the stream's session reports it.
  const int idx = paneIndex(ActivePane);
  if (idx < 0) return {};
  if (m.Key == "f3" || m.Key == "f4") {
    const int n = static_cast<int>(Panes.size());
    const int target = std::clamp(idx + (m.Key == "f3" ? -1 : 1), 0, n - 1);
    setActive(Panes[static_cast<size_t>(target)].PaneId);
    return selectWindowCmd(ActivePane);
  }
  const types::PaneInfo& pane = Panes[static_cast<size_t>(idx)];
  if (m.Key == "f5") {
    // The main pane holds the conversation the stream is about; the bar
    // says it cannot be closed.
    if (pane.PaneId == tmux::kMainWindow || idx == 0 || Closing.contains(pane.PaneId)) return {};
    Closing.insert(pane.PaneId);
    // The owner looks at it: the pane before it is shown instead.
    return closePaneCmd(pane, Panes[static_cast<size_t>(idx - 1)].PaneId);
  }
  if (m.Key == "f6") return restartCmd(pane, true);
  return {};
}

Cmd Model::on(const types::RestartAgentMsg& m) {
  const int idx = paneIndex(ActivePane);
  if (Phase != Phase::kLive || idx < 0) return {};
  return restartCmd(Panes[static_cast<size_t>(idx)], m.Resume);
}

Cmd Model::on(const types::CurrentWindowMsg& m) {
  ShownWindow = m.Window;
  // An agent window there is the active pane; on a screen window (info,
  // help) the owner still means the agent pane they came from.
  if (Phase == Phase::kLive) setActive(m.Window);
  return {};
}

Cmd Model::on(const types::ClaudeRestartedMsg& m) {
  if (m.Err) std::fprintf(stderr, "[restart] %s: %s\n", m.PaneId.c_str(), m.Err->message.c_str());
  return {};
}

Cmd Model::nextPaneCmd() {
  if (AddingPane || PanesToAdd.empty() || Phase != Phase::kLive) return {};
  AddingPane = true;
  std::string paneId = PanesToAdd.front();
  PanesToAdd.pop_front();
  return addPaneCmd(paneId);
}

Cmd Model::on(const types::PaneSpawnedMsg& m) {
  AddingPane = false;
  // A pane that arrives after the stop began would outlive the stream.
  if (Phase != Phase::kLive) return closePaneCmd(m.Pane);
  Panes.push_back(m.Pane);
  editSessionFile(StreamID, [&](types::SessionFile& sf) {
    sf.Panes.push_back({m.Pane.PaneId, m.Pane.ClaudeSessionID});
  });
  Status->BroadcastEvent(types::PaneAddedEvent(m.Pane.PaneId, m.Pane.Name));
  // tmux shows a new window at once, and the watch may have said so before
  // the pane was done; unless the owner has moved on to another agent pane
  // meanwhile, the new one is active.
  setActive(paneIndex(ShownWindow) >= 0 ? ShownWindow : m.Pane.PaneId);
  return nextPaneCmd();
}

Cmd Model::on(const types::PaneAddFailedMsg& m) {
  AddingPane = false;
  std::fprintf(stderr, "[pane] failed to add %s: %s\n", m.PaneId.c_str(), m.Err.message.c_str());
  return nextPaneCmd();
}

Cmd Model::on(const types::PaneClosedMsg& m) {
  const int idx = paneIndex(m.PaneId);
  if (idx < 0) return {};
  Panes.erase(Panes.begin() + idx);
  RelayConns.erase(m.PaneId);
  Reconnecting.erase(m.PaneId);
  Failed.erase(m.PaneId);
  Closing.erase(m.PaneId);
  editSessionFile(StreamID, [&](types::SessionFile& sf) {
    std::erase_if(sf.Panes, [&](const types::SessionFilePaneEntry& e) { return e.PaneId == m.PaneId; });
  });
  if (m.PaneId != ActivePane || Panes.empty()) return {};
  // The owner was looking at it (the close showed the pane before it, and
  // the watch has not said so yet): show the pane before it.
  ActivePane.clear();
  setActive(Panes[static_cast<size_t>(std::max(idx - 1, 0))].PaneId);
  return selectWindowCmd(ActivePane);
}

Cmd Model::on(const types::RelayConnectedMsg& m) {
  // A relay that dialled the old server just before a change moves too.
  if (m.Host != ServerHost) {
    closeConn(m.Conn);
    return {};
  }
  RelayConns[m.PaneId] = m.Conn;
  Reconnecting.erase(m.PaneId);
  return {};
}

Cmd Model::on(const types::RelayDownMsg& m) {
  // A relay of a pane being made reports before the pane joins the list;
  // it is shown once known.
  if ((Phase == Phase::kLive || Phase == Phase::kStarting) && !Failed.contains(m.PaneId)) Reconnecting.insert(m.PaneId);
  return {};
}

Cmd Model::on(const types::PaneTerminalEndedMsg& m) {
  // Killed on purpose: by the stop, or by a close that reaps it itself.
  const int idx = paneIndex(m.PaneId);
  if (Phase != Phase::kLive || idx < 0 || Closing.contains(m.PaneId)) return {};
  types::PaneInfo& pane = Panes[static_cast<size_t>(idx)];
  std::fprintf(stderr, "[pane] %s: its terminal server ended; the pane is no longer broadcast\n", m.PaneId.c_str());
  Failed.insert(m.PaneId);
  Reconnecting.erase(m.PaneId);
  // Forgotten before it is reaped, so no later command kills by a pid the
  // system may give to another process.
  const int64_t pid = std::exchange(pane.TtydPID, 0);
  if (TtydPID == pid) TtydPID = 0;
  if (pid <= 0) return {};
  return Cmd([killProc = Cmds.KillProcess, pid](const termui::Context&) { killProc(pid); });
}

Cmd Model::on(const types::ChatConnectedMsg& m) {
  if (m.Host != ServerHost && !ServerHost.empty()) {
    closeConn(m.Conn);
    return {};
  }
  ChatConn = m.Conn;
  return {};
}

Cmd Model::on(const types::ServerChangeMsg& m) {
  ServerHost = m.Host;
  if (!StreamID.empty()) URL = protocol::BuildViewerURL(ServerHost, StreamID);
  editSessionFile(StreamID, [&](types::SessionFile& sf) { sf.ServerHost = m.Host; });
  // Published before the connections close: each reconnects to the host it
  // reads then.
  Publish();
  for (auto& [paneId, conn] : RelayConns) closeConn(conn);
  RelayConns.clear();
  closeConn(ChatConn);
  ChatConn.reset();
  return {};
}

}  // namespace orvane::tui
