// What the hook handlers share inside the package: the common input step, the
// metadata envelope, the handlers themselves and the pieces of them that the
// tests reach directly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/hooks/transcript.h"
#include "internal/types/records.h"

namespace orvane::hooks {

// Claude Code's event object with the session of its workspace.
struct HookInput {
  json event;                   // the whole decoded object
  size_t rawBytes = 0;          // size of the input as read
  types::SessionFile session;
  std::string dir;              // cwd of the event, or ours when it had none
  std::string transcriptPath;
  std::string claudeSessionId;
};

// Reads standard input and finds the workspace's session; nothing when the
// hook should end at once with status 0 (unreadable input, no broadcast here).
std::optional<HookInput> hookReadStdinAndFindSession();

// A string member of the event: "" when absent or null, nothing when it holds
// another type (the handler then ends without posting, as for undecodable input).
std::optional<std::string> stringKey(const json& event, const char* key);

// The envelope every post starts from.
json metadataPayload(const types::SessionFile& session, std::string_view subtype, int64_t timestamp);
int64_t nowSeconds();
// Adds transcriptLines when there are lines.
void addLines(json& payload, const char* key, std::vector<json> lines);
// Writes text to standard output whole, without a newline.
void writeStdout(std::string_view text);

// Tool responses can be large; a string one is cut to this many bytes.
inline constexpr size_t kMaxToolResponseBytes = 2000;
// A string longer than the limit becomes its first bytes, cut back to the
// start of a UTF-8 sequence; any other value is returned unchanged.
json limitToolResponse(json response);

int handleHookPrompt();
int handleHookSession();
int handleHookTool();
int handleHookPostTool();
int handleHookSubagentStart();
int handleHookSubagentStop();
int handleHookStop();

// --- stop hook ---

// The feature switches of the stop hook; each is on only for exactly "1".
struct StopSettings {
  bool autoGit = false;
  std::string commitHint;  // the default guidance when the variable is unset or empty
  bool jobMode = false;
};
StopSettings stopSettingsFromEnv();

// The stop-block counter of job mode, in the stream's cursor directory.
int64_t readStopBlockCount(std::string_view streamId);
void writeStopBlockCount(std::string_view streamId, int64_t n);

// The reason given to Claude Code when uncommitted changes hold it back.
std::string uncommittedReason(std::string_view hint, std::string_view files);
extern const char kJobModeReason[];

}  // namespace orvane::hooks
