// What the state machine asks of the world. Update changes nothing outside
// the model: it returns these, and the orchestrator's owner carries them out
// in order after publishing the new status, on its loop (answers, timers,
// relays) or on its pool (tmux, files, processes, the server's requests).
// Whatever they find out comes back as a message.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "internal/types/types.h"

namespace orvane::orchestrator {

// Answers a request whose sender waits (the control server): "" accepts.
struct Answer {
  types::VerdictPtr Verdict;
  std::string Refusal;
};
// A line for the control server's /events streams.
struct Event {
  std::string Line;
};
// A line on the orchestrator's standard error.
struct Log {
  std::string Line;
};
struct Quit {};

// Builds the stream; yields StreamStartedMsg or StreamErrorMsg.
struct StartStream {
  bool ShareProjectInfo = false;
  std::string ResumeStreamID;
  std::string ClaudeResumeID;
  std::string ServerHost;
};
// The stop sequence: the end event now, the rest after the grace period;
// yields StreamStoppedMsg.
struct StopStream {
  int64_t TtydPID = 0;  // the main pane's
  std::string Session;
  std::string StreamID;
  std::string ServerHost;
  std::vector<types::PaneInfo> Panes;
  bool KeepTmux = false;
  std::vector<std::string> Texts;  // message, conclusion, git commit, git branch
};
// Makes an agent pane; yields PaneSpawnedMsg or PaneAddFailedMsg.
struct SpawnPane {
  std::string Session, StreamID, PaneId, Name;
  std::vector<std::pair<std::string, std::string>> Env;  // the server's settings
};
// Forwards a pane: its relay, and a watch on its terminal server that
// yields PaneTerminalEndedMsg when that ends on its own.
struct StartRelay {
  types::PaneInfo Pane;
  std::string StreamID;
  std::string KeyboardPin;
};
// Closes a pane (after showing ShowFirst, when set); yields PaneClosedMsg.
struct ClosePane {
  std::string Session, PaneId, ShowFirst;
  int64_t TtydPID = 0;
};
struct SelectWindow {
  std::string Session, Window;
};
// Yields ClaudeRestartedMsg.
struct RestartAgent {
  std::string Session, PaneId, ClaudeSessionID;
  bool Resume = true;
};
// Asks the server for a new join code; yields NewPinResultMsg.
struct NewPin {
  std::string Host, StreamID;
};
// Puts a join code in force for every relay (and the panes made later).
struct UseKeyboardPin {
  std::string Pin;
};
// A tmux option of the stream's session.
struct SetOption {
  std::string Session, Name, Value;
};
// Writes the state the session file follows into it (nothing when the
// stream has none).
struct SaveSession {
  std::string StreamID;
  std::string ServerHost;
  int64_t NextPane = 2;
  std::vector<types::SessionFilePaneEntry> Panes;
};
// A metadata message on a pane's relay, after Delay.
struct SendMetadata {
  std::string PaneId;
  std::string JSON;
  std::chrono::milliseconds Delay{0};
};
// Ends a process the state machine knew by pid and reaps it.
struct KillProcess {
  int64_t Pid = 0;
};
// The uptime's next tick.
struct Tick {
  std::chrono::milliseconds Delay{0};
};
// Ends the lobby after Delay, which moves the owner into the stream.
struct KillLobby {
  std::chrono::milliseconds Delay{0};
};
// Closes the server connection of one relay (PaneId) or of every relay
// (PaneId empty); each dials the server the state names again.
struct Reconnect {
  std::string PaneId;
};
// The same for the chat.
struct ReconnectChat {};

using Effect = std::variant<Answer, Event, Log, Quit, StartStream, StopStream, SpawnPane, StartRelay, ClosePane,
                            SelectWindow, RestartAgent, NewPin, UseKeyboardPin, SetOption, SaveSession, SendMetadata,
                            KillProcess, Tick, KillLobby, Reconnect, ReconnectChat>;
using Effects = std::vector<Effect>;

}  // namespace orvane::orchestrator
