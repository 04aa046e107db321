// The orchestrator's state machine: one broadcast's life inside the
// orchestrator process, from the start request to the end of the stop
// sequence. It runs on the termui runtime without renderer and without input,
// so it only ever sees messages: requests from the control server, reports
// from the work it started (stream start, panes, relays, chat) and the
// results of its own commands.
//
// The model is the one owner of the orchestrator's state. Only Update changes
// it, and after every message it publishes a read-only copy to the shared
// status, which the control server, the screens and the command code read.
// Nobody else writes there; what they learn they report with a message.
//
// Everything it does outside itself (stream start and stop, agent panes,
// restarts, killing processes) goes through Commands, so tests can run it
// with fakes; tmux goes through the tmux layer, whose runner tests replace.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "errors/errors.h"
#include "internal/stream/lifecycle.h"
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

using StartResult = std::variant<types::StreamStartedMsg, types::StreamErrorMsg>;

// The seam between the state machine and the work it starts. Unless noted, a
// member runs on a command's own thread, may block, and must not touch the
// model; what it reports comes back as the command's message.
struct Commands {
  // Builds the stream (tmux session, registration, main pane, session file).
  std::function<StartResult(const stream::StartRequest&)> StartStream;
  // The stop sequence; cannot fail (the state machine then yields
  // StreamStoppedMsg). Called with (pid of the main ttyd, session name,
  // stream id, panes, keepTmux, stop texts: message, conclusion, git commit,
  // git branch).
  std::function<void(int64_t, const std::string&, const std::string&, const std::vector<types::PaneInfo>&, bool,
                     const std::vector<std::string>&)>
      StopStream;
  // Creates an agent pane with its ttyd and relay.
  stream::SpawnPaneFunc SpawnPane;
  // Restarts the agent in a pane's window: (session, window, resume,
  // conversation id).
  std::function<errors::Status(const std::string&, const std::string&, bool, const std::string&)> RestartAgent;
  // Tells the server which pane is active. Runs on the update loop: must not
  // block.
  std::function<void(const std::vector<types::PaneInfo>&, int)> NotifyActivePaneChange;
  // Sends SIGKILL to a child process and reaps it; errors are ignored.
  std::function<void(int64_t)> KillProcess;
  // Asks the server (host) for a new join code of the stream and puts it in
  // force for the relays and the stream's session: (host, stream id); the
  // code, or why there is none (then nothing changed).
  std::function<errors::Result<std::string>(const std::string&, const std::string&)> NewPin;

  std::chrono::milliseconds UptimeInterval = kUptimeInterval;
  std::chrono::milliseconds LobbyKillDelay = kLobbyKillDelay;
};

// The real stream start and stop, restart, kill, pane creation and
// active-pane notice.
Commands DefaultCommands();

struct Model {
  using Msg = tui::Msg;

  types::Phase Phase = types::Phase::kMenu;
  std::string StreamID;
  std::string URL;
  std::string PinCode;
  std::string ServerHost;
  int64_t TtydPID = 0;
  std::string TmuxSession;  // the stream's session; empty until live
  std::chrono::steady_clock::time_point StartTime{};
  std::string Uptime;
  int64_t Viewers = 0;
  // The join code's news: wrong codes tried as the server last reported them
  // for this stream (0: none since its code was issued), a request for a new
  // code under way, and why the last one failed.
  int64_t WrongJoinCodes = 0;
  bool NewPinPending = false;
  std::string NewPinError;
  // Why the last start failed; the info screen shows it in the lobby until
  // the next start.
  std::string StartError;
  bool PromptSharing = true;
  bool ShareProjectInfo = true;
  std::string ResumeStreamID;
  bool ResumeMode = false;
  std::string ClaudeSessionID;
  std::vector<types::PendingImage> PendingImages;
  int64_t ImageApprovals = 0;
  std::vector<types::PaneInfo> Panes;
  std::string ActivePane;  // the agent pane the owner looks at
  // The stream session's current window as the watch last reported it (an
  // agent window not yet in Panes, or a screen window, included).
  std::string ShownWindow;
  int64_t NextPane = 2;    // "pane<N>" of the next pane; never reused in a stream
  // Pane ids asked for and not yet being made: one pane is made at a time,
  // so panes join the list, and become current in tmux, in the order asked.
  std::deque<std::string> PanesToAdd;
  bool AddingPane = false;
  std::map<std::string, types::ConnHandlePtr> RelayConns;  // by pane id
  std::set<std::string> Reconnecting;  // panes whose relay is away from the server
  std::set<std::string> Failed;        // panes whose terminal server ended on its own
  std::set<std::string> Closing;       // panes whose close command is under way
  types::ConnHandlePtr ChatConn;
  // A stop asked for while the start was running: carried out once it ends.
  std::optional<types::ControlStopMsg> StopAfterStart;

  types::SharedStatus* Status = nullptr;
  // Delivers a message to this model's own loop (relays, chat report here).
  types::ReportFunc Report;
  Commands Cmds;

  Cmd Init();
  Cmd Update(const Msg& msg);
  // Publishes a copy of the state to Status; Update does after every message.
  void Publish() const;

 private:
  Cmd on(const termui::KeyMsg&);
  Cmd on(const termui::WindowSizeMsg&);
  Cmd on(const types::StartStreamRequestMsg& m);
  Cmd on(const types::FKeyActionMsg& m);
  Cmd on(const types::ControlStopMsg& m);
  Cmd on(const types::RestartAgentMsg& m);
  Cmd on(const types::ServerChangeMsg& m);
  Cmd on(const types::ImageQueuedMsg& m);
  Cmd on(const types::ChatMsgReceived& m);
  Cmd on(const types::NewPinRequestMsg& m);
  Cmd on(const types::NewPinResultMsg& m);
  Cmd on(const types::StreamStartedMsg& m);
  Cmd on(const types::StreamErrorMsg& m);
  Cmd on(const types::StreamStoppedMsg& m);
  Cmd on(const types::PaneSpawnedMsg& m);
  Cmd on(const types::PaneAddFailedMsg& m);
  Cmd on(const types::PaneClosedMsg& m);
  Cmd on(const types::CurrentWindowMsg& m);
  Cmd on(const types::ClaudeRestartedMsg& m);
  Cmd on(const types::RelayConnectedMsg& m);
  Cmd on(const types::RelayDownMsg& m);
  Cmd on(const types::PaneTerminalEndedMsg& m);
  Cmd on(const types::ChatConnectedMsg& m);
  Cmd on(const types::UptimeTickMsg& m);

  int paneIndex(const std::string& paneId) const;  // -1 when unknown
  void setActive(const std::string& paneId);

  Cmd startStreamCmd(const std::string& claudeResumeID) const;
  Cmd stopStreamCmd(const types::ControlStopMsg& m) const;
  Cmd addPaneCmd(const std::string& paneId) const;
  Cmd nextPaneCmd();  // the next queued pane, when none is being made
  // Closes the pane; with showFirst, selects that window before.
  Cmd closePaneCmd(const types::PaneInfo& pane, const std::string& showFirst = "") const;
  Cmd selectWindowCmd(const std::string& window) const;
  Cmd restartCmd(const types::PaneInfo& pane, bool resume) const;
  Cmd newPinCmd() const;
  Cmd uptimeTimer() const;
  Cmd lobbyKill() const;
  broadcast::RelayLink relayLink(const std::string& paneId) const;
};

// The initial model in the menu phase, bound to status (published at once),
// with the configured server and DefaultCommands.
Model WaitingModel(types::SharedStatus& status);

// Whole seconds as hours, minutes and seconds without the leading zero units:
// 0s, 45s, 2m5s, 1h0m3s.
std::string FormatUptime(std::chrono::seconds d);

}  // namespace orvane::tui
