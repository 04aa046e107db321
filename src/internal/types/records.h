// Records that cross package borders and their JSON forms. Each record with a
// JSON form has ToJson and FromJson made from one table of its fields (the
// rules are in jsonutil/record.h); Encode and Decode<T> turn a record into
// text and back.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "jsonutil/jsonutil.h"
#include "jsonutil/record.h"

namespace orvane::types {

using jsonutil::json;
using jsonutil::ordered_json;

// The state machine's phase. Other processes see only its text form.
enum class Phase { kMenu, kStarting, kLive, kStopping };

// "menu", "starting", "live", "stopping".
std::string_view PhaseText(Phase p);

// An agent pane as reported over the control socket.
struct PaneStatus {
  std::string PaneId;
  std::string Name;
  bool Active = false;
};

// One agent pane as the orchestrator tracks it: its id is also the name of
// its tmux window.
struct PaneInfo {
  std::string PaneId;
  std::string Name;
  int64_t TtydPort = 0;
  int64_t TtydPID = 0;
  std::string ClaudeSessionID;
};

struct SessionFilePaneEntry {
  std::string PaneId;
  std::string ClaudeSessionID;
};

// The per-stream registry record kept in <home>/sessions/<streamId>.json.
struct SessionFile {
  std::string StreamID;
  std::string ServerHost;
  std::string Workspace;
  std::string Owner;
  std::string Project;
  int64_t StartedAt = 0;
  int64_t PID = 0;
  std::string ClaudeSessionID;
  std::vector<SessionFilePaneEntry> Panes;
  // The number of the next pane ("pane<N>"): ids are never reused within a
  // stream, also across a resume. 0 in files written before it was kept.
  int64_t NextPane = 0;
};

struct ChatMsg {
  std::string Type;
  std::string Username;
  std::string Text;
  std::string StreamID;
  int64_t Timestamp = 0;
  int64_t Count = 0;
};

struct PendingImage {
  std::string ImageID;
  std::string ImageData;
  std::string Caption;
  int64_t Timestamp = 0;
};

// Summary of one Claude Code transcript on disk; never serialised.
struct ClaudeSessionInfo {
  std::string SessionID;
  std::chrono::system_clock::time_point LastUpdated;
  std::string FirstPrompt;
  int64_t MessageCount = 0;
};

ORVANE_JSON_RECORD(PaneStatus)
ORVANE_JSON_RECORD(SessionFilePaneEntry)
ORVANE_JSON_RECORD(SessionFile)
ORVANE_JSON_RECORD(ChatMsg)
ORVANE_JSON_RECORD(PendingImage)

// A pane list that was never filled encodes as null, an empty one as [];
// null decodes as nullopt.
ordered_json ToJson(const std::optional<std::vector<PaneStatus>>& panes);
errors::Status FromJson(const ordered_json& j, std::optional<std::vector<PaneStatus>>& out);
errors::Status FromJson(const json& j, std::optional<std::vector<PaneStatus>>& out);

using jsonutil::Decode;
using jsonutil::Encode;

}  // namespace orvane::types
