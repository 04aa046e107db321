// The orchestrator's state machine: one broadcast's life inside the
// orchestrator process, from the start request to the end of the stop
// sequence. It runs on the termui runtime without renderer and without input,
// so it only ever sees messages sent by the control server, the chat task and
// the shutdown, and those its own commands yield.
//
// Everything it does outside itself (stream start and stop, agent panes, tmux,
// killing processes) goes through Commands, so tests can run it with fakes.
// The model belongs to the update loop alone; the shared status is touched
// only under its Mu, never while tmux runs, a file is read or an event is
// published.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "errors/errors.h"
#include "internal/types/types.h"
#include "termui/termui.h"

namespace orvane::tui {

using Msg = termui::MsgsWith<types::OrchestratorMsg>;
using Cmd = termui::Cmd<Msg>;

// Between two uptime updates while live.
inline constexpr std::chrono::milliseconds kUptimeInterval{1000};
// From going live to killing the lobby, which moves the owner into the
// stream's session.
inline constexpr std::chrono::milliseconds kLobbyKillDelay{3000};

inline constexpr char kLobbySession[] = "orvane-lobby";

using StartResult = std::variant<types::StreamStartedMsg, types::StreamErrorMsg>;

// The seam between the state machine and the work it starts. Unless noted, a
// member runs on a command's own thread, may block, and must not touch the
// model; what it reports comes back as the command's message.
struct Commands {
  // Builds the stream (tmux session, registration, main pane, session file).
  // Called with (shareProjectInfo, resumeStreamID, claudeResumeID, status).
  std::function<StartResult(bool, const std::string&, const std::string&, types::SharedStatus&)>
      StartStream;
  // The stop sequence; cannot fail (the state machine then yields
  // StreamStoppedMsg). Called with (pid of the main ttyd, session name,
  // stream id, panes, keepTmux, stop texts: message, conclusion, git commit,
  // git branch).
  std::function<void(int64_t, const std::string&, const std::string&,
                     const std::vector<types::PaneInfo>&, bool, const std::vector<std::string>&)>
      StopStream;
  // Creates an agent pane with its ttyd and relay. Called with (session name,
  // stream id, pane id, display name, status, claudeResumeID).
  std::function<errors::Result<types::PaneInfo>(const std::string&, const std::string&,
                                                const std::string&, const std::string&,
                                                types::SharedStatus*, const std::string&)>
      SpawnPane;
  // Tells the server which pane is active. Runs on the update loop: must not
  // block.
  std::function<void(const std::vector<types::PaneInfo>&, int)> NotifyActivePaneChange;
  // Runs tmux with these arguments and waits; the outcome is not examined.
  // Also called on the update loop (status bar texts).
  std::function<void(const std::vector<std::string>&)> Tmux;
  // Sends SIGKILL to a process; errors are ignored.
  std::function<void(int64_t)> KillProcess;

  std::chrono::milliseconds UptimeInterval = kUptimeInterval;
  std::chrono::milliseconds LobbyKillDelay = kLobbyKillDelay;
};

// The real stream start and stop, tmux, kill, pane creation and active-pane
// notice.
Commands DefaultCommands();

struct Model {
  using Msg = tui::Msg;

  types::Phase Phase = types::Phase::PhaseWaiting;
  std::string StreamID;
  int64_t TtydPID = 0;
  std::string TmuxSession = "orvane";
  std::chrono::steady_clock::time_point StartTime{};
  std::chrono::seconds Uptime{0};
  bool PromptSharing = true;
  bool ShareProjectInfo = true;
  std::string ResumeStreamID;
  bool ResumeMode = false;
  std::string ClaudeSessionID;
  types::SharedStatus* Status = nullptr;
  std::vector<types::PendingImage> PendingImages;
  int64_t ImageApprovals = 0;
  std::vector<types::PaneInfo> Panes;
  int ActivePaneIdx = 0;

  Commands Cmds;

  Cmd Init();
  Cmd Update(const Msg& msg);

 private:
  Cmd onStartRequest(const types::StartStreamRequestMsg& m);
  Cmd onStarted(const types::StreamStartedMsg& m);
  Cmd onStartError(const types::StreamErrorMsg& m);
  Cmd onUptimeTick();
  Cmd onChat(const types::ChatMsgReceived& m);
  Cmd onImageQueued(const types::ImageQueuedMsg& m);
  Cmd onFKey(const types::FKeyActionMsg& m);
  Cmd onPaneSpawned(const types::PaneSpawnedMsg& m);
  Cmd onPaneClosed(const types::PaneClosedMsg& m);
  Cmd onStop(const types::ControlStopMsg& m);

  Cmd startStreamCmd() const;
  Cmd stopStreamCmd(const types::ControlStopMsg& m) const;
  Cmd addPaneCmd() const;
  Cmd closePaneCmd(const types::PaneInfo& pane) const;
  Cmd uptimeTimer() const;
  Cmd lobbyKill() const;
};

// The initial model in PhaseWaiting, bound to status, with DefaultCommands.
Model WaitingModel(types::SharedStatus& status);

// Whole seconds as hours, minutes and seconds without the leading zero units:
// 0s, 45s, 2m5s, 1h0m3s.
std::string FormatUptime(std::chrono::seconds d);

}  // namespace orvane::tui
