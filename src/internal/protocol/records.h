// The bodies the owner's side sends and the answers it reads, on the
// project's record tables: the server decodes the same records it is sent.
// Answers come from a server that may be hostile or broken, so each answer
// is read with bounds and checked whole before anything of it is used.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "errors/errors.h"
#include "httpc/httpc.h"
#include "jsonutil/record.h"

namespace orvane::protocol {

using jsonutil::ordered_json;

// --- session events (POST kSessionEventPath) ---

inline constexpr char kStartEvent[] = "start";
inline constexpr char kPinEvent[] = "pin";
inline constexpr char kEndEvent[] = "end";

// One record for the three events; what an event does not carry stays empty
// and is not sent.
struct SessionEvent {
  std::string Event;
  std::string StreamID;
  // start: the owner's login (claims and access token, never the refresh
  // token), for a server that keeps who broadcasts.
  std::optional<ordered_json> User;
  // end: the owner's or the agent's words, redacted before they leave.
  std::string Message;
  std::string Conclusion;
  std::string GitCommit;
  std::string GitBranch;
  std::string JobID;
};
ORVANE_JSON_RECORD(SessionEvent)

// The answer to a start or a pin event, as the server sends it.
struct SessionAnswer {
  bool Ok = false;
  std::string StreamID;
  std::string Pin;
  ordered_json Env;  // an object of name -> text, checked by its reader
};
ORVANE_JSON_RECORD(SessionAnswer)

// The environment variable that carries the join code.
inline constexpr char kPinVariable[] = "ORVANE_KEYBOARD_PIN";
// Bounds on an answer, far above what a server of ours sends.
inline constexpr size_t kMaxAnswerBytes = 64 << 10;
inline constexpr size_t kMaxPinBytes = 64;
inline constexpr size_t kMaxEnvEntries = 64;
inline constexpr size_t kMaxEnvNameBytes = 256;
inline constexpr size_t kMaxEnvValueBytes = 8 << 10;

// What a start's answer gives, read field by field: a field of the wrong
// shape is left out and named in Problem, what is well formed is still given
// (the start goes on without a PIN rather than failing).
struct StartAnswer {
  std::string Pin;
  std::vector<std::pair<std::string, std::string>> Env;
  std::string Problem;  // empty when the answer was whole
};
// An error when the answer is no success, too large or not a JSON object.
errors::Result<StartAnswer> ReadStartAnswer(const httpc::Response& answer);

// The join code in the answer to the pin event of streamID: success and
// {"ok":true,"streamId":<streamID>,"pin":<six ASCII digits>,
// "env":{"ORVANE_KEYBOARD_PIN":<the same code>}}, other keys ignored. Any
// other answer is an error saying what is wrong with it.
errors::Result<std::string> ReadPinAnswer(const httpc::Response& answer, const std::string& streamID);

// --- what the relay posts ---

// A pane's screen (POST kSnapshotPath).
struct Snapshot {
  std::string StreamID;
  std::string Screen;
};
ORVANE_JSON_RECORD(Snapshot)

// A link the relay saw on the screen, as a metadata record (POST kMetadataPath).
struct URLDetected {
  std::string Context;
  std::string StreamID;
  std::string Subtype = "url_detected";
  int64_t Timestamp = 0;  // Unix milliseconds
  std::string Type = "metadata";
  std::string URL;
};
ORVANE_JSON_RECORD(URLDetected)

// --- transcript lines (POST kSyncPath) ---

struct SyncLines {
  std::string StreamID;
  std::optional<std::vector<std::string>> Lines;  // absent is refused by the server
};
ORVANE_JSON_RECORD(SyncLines)

}  // namespace orvane::protocol
