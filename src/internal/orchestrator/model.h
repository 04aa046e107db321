// The orchestrator's state machine: one broadcast's life inside the
// orchestrator process, from the start request to the end of the stop
// sequence. It only ever sees messages: requests from the control server,
// reports from the relays, the chat and the session's watch, and the
// results of the effects it asked for.
//
// The model is the one owner of the orchestrator's state, and Update its one
// writer. Update is pure: it touches no tmux, no file, no network and no
// clock (times come in the messages); everything it wants done outside
// itself it returns as effects (effects.h), which the owner carries out.
// So its tests need neither tmux nor files.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/orchestrator/effects.h"
#include "internal/types/types.h"

namespace orvane::orchestrator {

using Msg = types::OrchestratorMsg;

// Between two uptime updates while live.
inline constexpr std::chrono::milliseconds kUptimeInterval{1000};
// From going live to killing the lobby, which moves the owner into the
// stream's session.
inline constexpr std::chrono::milliseconds kLobbyKillDelay{3000};
// From the start to the first metadata messages on the main pane's relay.
inline constexpr std::chrono::milliseconds kStreamInfoDelay{2000};
inline constexpr std::chrono::milliseconds kCapabilitiesDelay{3000};

struct Model {
  types::Phase Phase = types::Phase::kMenu;
  std::string StreamID;
  std::string URL;
  std::string PinCode;
  std::string KeyboardPin;  // what the relays check keys against
  std::vector<std::pair<std::string, std::string>> ServerEnv;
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
  int64_t NextPane = 2;  // "pane<N>" of the next pane; never reused in a stream
  // Pane ids asked for and not yet being made: one pane is made at a time,
  // so panes join the list, and become current in tmux, in the order asked.
  std::deque<std::string> PanesToAdd;
  bool AddingPane = false;
  std::set<std::string> Reconnecting;  // panes whose relay is away from the server
  std::set<std::string> Failed;        // panes whose terminal server ended on its own
  std::set<std::string> Closing;       // panes whose close is under way
  // A stop asked for while the start was running: carried out once it ends.
  std::optional<types::ControlStopMsg> StopAfterStart;

  Effects Update(const Msg& msg);
  // What the status shows of the state. Uptime and the counts that other
  // parts keep (redactions, dropped metadata) are the owner's to add.
  types::StatusView View() const;

 private:
  void on(const types::StartStreamRequestMsg& m, Effects& fx);
  void on(const types::FKeyActionMsg& m, Effects& fx);
  void on(const types::ControlStopMsg& m, Effects& fx);
  void on(const types::RestartAgentMsg& m, Effects& fx);
  void on(const types::ServerChangeMsg& m, Effects& fx);
  void on(const types::ImageQueuedMsg& m, Effects& fx);
  void on(const types::ChatMsgReceived& m, Effects& fx);
  void on(const types::NewPinRequestMsg& m, Effects& fx);
  void on(const types::NewPinResultMsg& m, Effects& fx);
  void on(const types::StreamStartedMsg& m, Effects& fx);
  void on(const types::StreamErrorMsg& m, Effects& fx);
  void on(const types::StreamStoppedMsg& m, Effects& fx);
  void on(const types::PaneSpawnedMsg& m, Effects& fx);
  void on(const types::PaneAddFailedMsg& m, Effects& fx);
  void on(const types::PaneClosedMsg& m, Effects& fx);
  void on(const types::CurrentWindowMsg& m, Effects& fx);
  void on(const types::ClaudeRestartedMsg& m, Effects& fx);
  void on(const types::RelayConnectedMsg& m, Effects& fx);
  void on(const types::RelayDownMsg& m, Effects& fx);
  void on(const types::PaneTerminalEndedMsg& m, Effects& fx);
  void on(const types::ChatConnectedMsg& m, Effects& fx);
  void on(const types::UptimeTickMsg& m, Effects& fx);

  int paneIndex(const std::string& paneId) const;  // -1 when unknown
  void setActive(const std::string& paneId, Effects& fx);
  void stopStream(const types::ControlStopMsg& m, Effects& fx) const;
  void nextPane(Effects& fx);  // the next queued pane, when none is being made
  void saveSession(Effects& fx) const;
};

// The initial model in the menu phase for the server at host.
Model WaitingModel(std::string serverHost);

// Whole seconds as hours, minutes and seconds without the leading zero units:
// 0s, 45s, 2m5s, 1h0m3s.
std::string FormatUptime(std::chrono::seconds d);

// The metadata message that tells the server which agent pane is active.
std::string ActivePaneMetadata(const std::string& paneId);

}  // namespace orvane::orchestrator
