// The stop hook reports the agent's final answer and may refuse to let the
// agent finish: while the workspace has uncommitted changes (automatic-git
// mode), and in job mode until the agent has ended the broadcast itself. Job
// mode blocks at most twice per stream (the counter lives beside the
// transcript cursors), then ends the broadcast as "incomplete" and lets the
// agent go, so a stubborn agent cannot be held for ever.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "config/config.h"
#include "internal/control/control.h"
#include "internal/hooks/hooks.h"
#include "internal/hooks/internal.h"
#include "internal/session/session.h"
#include "internal/util/util.h"
#include "proc/proc.h"

namespace orvane::hooks {
namespace {

constexpr std::chrono::seconds kGitStatusTimeout{10};
constexpr int64_t kMaxJobModeBlocks = 2;
constexpr char kDefaultCommitHint[] = "Use semantic commits: feat(scope): description";
// Blocking answers: automatic git and job mode exit with different statuses.
constexpr int kUncommittedStatus = 1;
constexpr int kJobModeStatus = 2;

std::string trimSpace(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

std::string blockDecision(const std::string& reason) {
  return jsonutil::Compact(json{{"decision", "block"}, {"reason", reason}});
}

// A small file's content; "" when it cannot be read or is not a small regular file.
std::string readSmallFile(const std::string& path) {
  return util::ReadFileBounded(path, 64, /*follow_link=*/false).value_or("");
}

errors::Result<std::string> counterPath(std::string_view streamId) {
  auto dir = session::TranscriptCursorDir(streamId);
  if (!dir) return tl::unexpected(dir.error());
  return *dir + "/stop_blocks";
}

// The porcelain status of dir when git runs there and reports changes.
std::optional<std::string> uncommittedFiles(const std::string& dir) {
  proc::Options o;
  o.argv = {"git", "-C", dir, "status", "--porcelain"};
  o.timeout = kGitStatusTimeout;
  auto out = proc::Run(o);
  if (!out || !out->Ok()) return std::nullopt;
  std::string files = trimSpace(out->out);
  if (files.empty()) return std::nullopt;
  return files;
}

// Only "live" holds the agent: "stopping" means a stop (the agent's own
// stop_broadcast) has been accepted, and the agent may finish.
bool broadcastIsLive() {
  auto body = control::ControlHTTPRequest(control::ControlSocketPath(), "GET", "/status");
  if (!body) return false;
  auto status = jsonutil::Parse(*body);
  return status && jsonutil::String(*status, "phase") == "live";
}

}  // namespace

const char kJobModeReason[] =
    "Before finishing, you must call the stop_broadcast MCP tool to finalize the session.\n\n"
    "This tool records what was accomplished and triggers proper session cleanup.\n\n"
    "Tool: stop_broadcast\n"
    "Parameters:\n"
    "  - message (string): A concise summary of what was accomplished this session\n"
    "  - conclusion (string): One of \"success\", \"failure\", or \"cancelled\"\n\n"
    "Example: call stop_broadcast with message=\"Implemented feature X and wrote tests\" "
    "conclusion=\"success\"\n\n"
    "Please call stop_broadcast now, then you may finish.";

std::string uncommittedReason(std::string_view hint, std::string_view files) {
  return "You have uncommitted changes \u2014 commit them before finishing the session.\n\n"
         "Commit message guidance: " +
         std::string(hint) + "\n\nUncommitted files:\n" + std::string(files);
}

StopSettings stopSettingsFromEnv() {
  StopSettings s;
  auto cfg = config::Current();
  s.autoGit = cfg->autoGit;
  s.commitHint = cfg->commitHint;
  if (s.commitHint.empty()) s.commitHint = kDefaultCommitHint;
  s.jobMode = cfg->jobMode;
  return s;
}

int64_t readStopBlockCount(std::string_view streamId) {
  auto path = counterPath(streamId);
  if (!path) return 0;
  std::string text = trimSpace(readSmallFile(*path));
  char* end = nullptr;
  long long n = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || n < 0) return 0;
  return n;
}

void writeStopBlockCount(std::string_view streamId, int64_t n) {
  auto dir = session::TranscriptCursorDir(streamId);
  if (!dir) return;
  (void)util::MakeDirs(*dir, kCursorDirMode);
  (void)util::WriteFileAtomic(*dir + "/stop_blocks", std::to_string(n), kCursorFileMode);
}

int handleHookStop() {
  auto in = hookReadStdinAndFindSession();
  if (!in) return 0;
  auto lastMessage = stringKey(in->event, "last_assistant_message");
  if (!lastMessage) return 0;
  const StopSettings settings = stopSettingsFromEnv();

  // The transcript is written asynchronously and may not hold the final answer
  // yet; Claude Code hands it over in the event itself.
  {
    Delivery delivery(in->session, in->deadline);
    auto chunk = delivery.Read(in->transcriptPath);
    std::string text = lastMessage->empty() ? extractAssistantText(chunk.lines) : *lastMessage;
    auto usage = extractUsageFromTranscript(chunk.lines);
    // Lines alone are reason enough to post: moving the cursor past them
    // unsent would lose them.
    if (!text.empty() || usage || !chunk.lines.empty()) {
      json payload = metadataPayload(in->session, "assistant_response", nowSeconds());
      if (!text.empty()) payload["text"] = text;
      if (usage) payload["usage"] = std::move(*usage);
      addLines(payload, "transcriptLines", std::move(chunk.lines));
      delivery.Send(payload, {&chunk});
    } else {
      commitTranscriptChunk(chunk);
    }
    delivery.CatchUp(in->transcriptPath);
  }

  if (settings.autoGit) {
    if (auto files = uncommittedFiles(in->dir)) {
      writeStdout(blockDecision(uncommittedReason(settings.commitHint, *files)));
      return kUncommittedStatus;
    }
  }

  if (settings.jobMode && broadcastIsLive()) {
    const std::string& streamId = in->session.StreamID;
    int64_t blocks = readStopBlockCount(streamId);
    if (blocks < kMaxJobModeBlocks) {
      writeStopBlockCount(streamId, blocks + 1);
      writeStdout(blockDecision(kJobModeReason));
      return kJobModeStatus;
    }
    json body = {{"conclusion", "incomplete"}, {"message", "Session ended without explicit stop_broadcast call"}};
    (void)control::ControlHTTPRequestWithBody(control::ControlSocketPath(), "POST", "/stop-broadcast",
                                              jsonutil::Compact(body));
  }
  return 0;
}

}  // namespace orvane::hooks
