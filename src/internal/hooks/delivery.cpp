// One hook call's messages on their way to the server. Claude Code waits for
// every hook, so a call delivers within its time budget whatever the server
// does, and what it cannot deliver is kept rather than dropped or waited for:
// its messages go to the stream's spool (sent first by the next call), its
// transcript lines stay behind the cursor (read again by the next call).
//
// Order: the call first becomes the stream's one sender (waiting a little for
// a concurrent hook to finish), sends the spool's messages oldest first, then
// its own. After the first failure that may pass (no answer in time, 5xx,
// 401, 408, 429) nothing more is tried in this call. A message the server
// refuses for good (any other 4xx) is dropped and counted: sending it again
// would only be refused again and hold up everything behind it.
#include <unistd.h>

#include "internal/hooks/internal.h"
#include "internal/util/util.h"

namespace orvane::hooks {
namespace {

using Clock = std::chrono::steady_clock;

// A transcript chunk is begun only with this much of the budget left: one
// cut off by the deadline may have reached the server and is sent again.
constexpr auto kMinChunkTime = std::chrono::milliseconds(150);

bool retryable(long status) {
  return status == 401 || status == 408 || status == 425 || status == 429 || status >= 500;
}

}  // namespace

Delivery::Delivery(types::SessionFile session, Clock::time_point deadline)
    : session_(std::move(session)), deadline_(deadline) {
  auto paths = spoolPaths(session_.StreamID);
  if (!paths) return;
  paths_ = std::move(*paths);
  auto now = Clock::now();
  senderFd_ = lockSender(*paths_, now + (deadline_ - now) / 2);
  if (senderFd_ < 0) {
    util::DebugLog("hook delivery: another hook is sending; this call's messages go to the spool");
    return;
  }
  drainSpool();
}

Delivery::~Delivery() {
  if (paths_ && spoolOffset_ > 0) removeSpoolHead(*paths_, spoolOffset_);
  if (senderFd_ >= 0) close(senderFd_);
}

TranscriptChunk Delivery::Read(const std::string& transcriptPath, LineForm form) {
  if (!Sender()) return {};
  return readTranscriptChunk(session_.StreamID, transcriptPath, form);
}

Delivery::Outcome Delivery::post(protocol::Call call, std::string_view body) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
  if (left.count() <= 0) return Outcome::kRetry;
  if (!token_) {
    token_ = StoredAccessToken(left);
    left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
    if (left.count() <= 0) return Outcome::kRetry;
  }
  auto status = PostToServer(session_, call, body, left, *token_);
  if (status && protocol::Succeeded(*status)) return Outcome::kAccepted;
  if (!status || retryable(*status)) return Outcome::kRetry;
  return Outcome::kRefused;
}

void Delivery::drainSpool() {
  while (!blocked_) {
    int64_t next = spoolOffset_;
    auto entry = readSpoolEntry(*paths_, next);
    if (!entry) return;
    switch (post(protocol::Call::kMetadata, *entry)) {
      case Outcome::kAccepted:
        break;
      case Outcome::kRefused:
        countSpoolDrop(*paths_, "refused by the server");
        break;
      case Outcome::kRetry:
        blocked_ = true;
        return;
    }
    spoolOffset_ = next;
  }
}

void Delivery::Send(const json& payload, std::initializer_list<const TranscriptChunk*> chunks) {
  const std::string body = jsonutil::Compact(payload);
  bool done = false;
  if (Sender() && !blocked_) {
    switch (post(protocol::Call::kMetadata, body)) {
      case Outcome::kAccepted:
        done = true;
        break;
      case Outcome::kRefused:
        if (paths_) countSpoolDrop(*paths_, "refused by the server");
        done = true;
        break;
      case Outcome::kRetry:
        blocked_ = true;
        break;
    }
  }
  // The chunks' lines are in the message: once it is delivered or kept, the
  // cursors may move past them. A message the spool cannot take leaves them
  // for the next call.
  if (!done && !(paths_ && appendToSpool(*paths_, body))) return;
  for (const TranscriptChunk* c : chunks) commitTranscriptChunk(*c);
}

void Delivery::CatchUp(const std::string& transcriptPath) {
  while (Sender() && !blocked_ && deadline_ - Clock::now() >= kMinChunkTime) {
    TranscriptChunk chunk = Read(transcriptPath, LineForm::kText);
    if (!chunk.texts.empty()) {
      json body = {{"streamId", session_.StreamID}, {"lines", chunk.texts}};
      Outcome outcome = post(protocol::Call::kSync, jsonutil::Compact(body));
      if (outcome == Outcome::kRetry) {
        blocked_ = true;
        return;
      }
      if (outcome == Outcome::kRefused && paths_) countSpoolDrop(*paths_, "transcript lines refused by the server");
    }
    commitTranscriptChunk(chunk);
    if (!chunk.more) return;
  }
}

}  // namespace orvane::hooks
