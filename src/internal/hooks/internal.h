// What the hook handlers share inside the package: the common input step, the
// metadata envelope, the handlers themselves and the pieces of them that the
// tests reach directly.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "internal/hooks/transcript.h"
#include "internal/protocol/protocol.h"
#include "internal/types/records.h"

namespace orvane::hooks {

// Claude Code's event object with the session of its workspace.
struct HookInput {
  std::chrono::steady_clock::time_point deadline;  // the call's delivery ends here
  json event;                   // the whole decoded object
  size_t rawBytes = 0;          // size of the input as read
  types::SessionFile session;
  std::string dir;              // cwd of the event, or ours when it had none
  std::string transcriptPath;
  std::string claudeSessionId;
};

// The event object as read from standard input, with the members every
// handler needs; an error for text that is not such an object.
struct HookEvent {
  json event;
  std::string cwd;  // "" when absent
  std::string transcriptPath;
  std::string claudeSessionId;
};
errors::Result<HookEvent> parseHookEvent(std::string_view raw);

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

// --- delivery ---

// A hook call delivers within this time from its start, whatever the server
// does: Claude Code waits for every hook, and the process needs some of its
// second for starting and ending.
inline constexpr std::chrono::milliseconds kDeliveryBudget{700};
// The most the stream's spool holds; a message past it is dropped and counted.
inline constexpr size_t kMaxSpoolBytes = 16 << 20;

// Makes the call with a JSON body on the session's server with the token
// (none when empty); the HTTP status, or an error when no answer came in time.
errors::Result<long> PostToServer(const types::SessionFile& session, protocol::Call call,
                                  std::string_view payload, std::chrono::milliseconds timeout,
                                  std::string_view token);
// The stored access token (refreshed when due, waiting at most limit for
// that), or "" when there is none.
std::string StoredAccessToken(std::chrono::milliseconds limit);

struct SpoolPaths {
  std::string dir, spool, lock, sender, dropped;
};
std::optional<SpoolPaths> spoolPaths(std::string_view streamId);
// The sender lock's descriptor, or -1 when another process held it until `until`.
int lockSender(const SpoolPaths& paths, std::chrono::steady_clock::time_point until);
// Appends one message; false (the drop counted) when the spool cannot take it.
bool appendToSpool(const SpoolPaths& paths, std::string_view message);
// The entry starting at offset, which moves past it; nothing at the end.
std::optional<std::string> readSpoolEntry(const SpoolPaths& paths, int64_t& offset);
// Removes the entries before upTo (they were delivered).
void removeSpoolHead(const SpoolPaths& paths, int64_t upTo);
int64_t spoolDropped(const SpoolPaths& paths);
void countSpoolDrop(const SpoolPaths& paths, const char* why);

class Delivery {
 public:
  // Becomes the stream's sender (or gives up half-way to the deadline) and
  // sends what the spool holds.
  Delivery(types::SessionFile session, std::chrono::steady_clock::time_point deadline);
  ~Delivery();
  Delivery(const Delivery&) = delete;
  Delivery& operator=(const Delivery&) = delete;

  // Only the sender reads transcripts: another call's lines wait for it.
  bool Sender() const { return senderFd_ >= 0; }
  // The next slice of a transcript; empty unless this call is the sender.
  TranscriptChunk Read(const std::string& transcriptPath, LineForm form = LineForm::kDecoded);
  // Sends the message, or keeps it in the spool; the chunks whose lines it
  // carries have their cursors moved once it is delivered or kept.
  void Send(const json& payload, std::initializer_list<const TranscriptChunk*> chunks = {});
  // Sends what remains of the transcript in bounded chunks, to the server's
  // transcript upload, while time is left; the rest waits for later calls.
  void CatchUp(const std::string& transcriptPath);

 private:
  enum class Outcome { kAccepted, kRetry, kRefused };
  Outcome post(protocol::Call call, std::string_view body);
  void drainSpool();

  types::SessionFile session_;
  std::chrono::steady_clock::time_point deadline_;
  std::optional<SpoolPaths> paths_;
  int senderFd_ = -1;
  int64_t spoolOffset_ = 0;  // the spool's entries before this are delivered
  bool blocked_ = false;     // a failure that may pass: send nothing more in this call
  std::optional<std::string> token_;
};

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
