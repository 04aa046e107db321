// The messages that drive the orchestrator's state machine: injected by the
// control server and the chat connection, or returned by the state machine's
// own background commands. OrchestratorMsg is the closed set of them, so the
// state machine's Update can visit every kind and the compiler notices a
// forgotten one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "errors/errors.h"
#include "internal/types/records.h"
#include "queue/queue.h"

namespace orvane::types {

struct StartStreamRequestMsg {
  bool PromptSharing = false;  // kept by the state machine, no further effect
  bool ShareProjectInfo = false;
};

// Key is the name posted to /fkey ("f2", "f5"); never "f6" or "f10".
struct FKeyActionMsg {
  std::string Key;
};

struct ControlStopMsg {
  std::string Message;
  std::string Conclusion;
  std::string GitCommit;
  std::string GitBranch;
};

struct ControlRestartMsg {};

struct ControlServerChangedMsg {
  std::string URL;  // the new viewer URL
};

struct ImageQueuedMsg {
  PendingImage Img;
};

struct ChatMsgReceived {
  ChatMsg Msg;
};

struct StreamStartedMsg {
  std::string StreamID;
  std::string URL;
  int64_t PID = 0;  // the main pane's ttyd
  int64_t TtydPort = 0;
  queue::QueuePtr<std::string> MetaCh;
  std::string ClaudeSessionID;
  std::string PinCode;
  PaneInfo MainPane;
};

struct StreamErrorMsg {
  std::optional<errors::Error> Err;
};

struct StreamStoppedMsg {};

struct ClaudeRestartedMsg {
  std::optional<errors::Error> Err;  // absent on success
};

struct PaneSpawnedMsg {
  PaneInfo Pane;
};

// Err is absent when a pane was closed, set when adding a pane failed.
struct PaneClosedMsg {
  std::string PaneId;
  std::optional<errors::Error> Err;
};

struct UptimeTickMsg {};

using OrchestratorMsg =
    std::variant<StartStreamRequestMsg, FKeyActionMsg, ControlStopMsg, ControlRestartMsg,
                 ControlServerChangedMsg, ImageQueuedMsg, ChatMsgReceived, StreamStartedMsg,
                 StreamErrorMsg, StreamStoppedMsg, ClaudeRestartedMsg, PaneSpawnedMsg,
                 PaneClosedMsg, UptimeTickMsg>;

}  // namespace orvane::types
