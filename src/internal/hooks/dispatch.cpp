// The hook command's entry: the event word picks the handler, and every
// handler starts from the same input step.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <map>

#include "internal/hooks/hooks.h"
#include "internal/hooks/internal.h"
#include "internal/session/session.h"
#include "internal/telemetry/telemetry.h"
#include "internal/util/util.h"

namespace orvane::hooks {
namespace {

constexpr char kUsage[] =
    "usage: orvane hook <prompt|session|tool|post-tool|subagent-start|subagent-stop|stop>\n";

// The table is built on the first call and kept. A new event needs an entry here and a word in
// kUsage, which is not derived from the table.
const std::map<std::string, int (*)(), std::less<>>& handlers() {
  static const std::map<std::string, int (*)(), std::less<>> table = {
      {"prompt", handleHookPrompt},
      {"session", handleHookSession},
      {"tool", handleHookTool},
      {"post-tool", handleHookPostTool},
      {"subagent-start", handleHookSubagentStart},
      {"subagent-stop", handleHookSubagentStop},
      {"stop", handleHookStop},
  };
  return table;
}

errors::Result<std::string> readAll(int fd) {
  std::string data;
  char buf[64 * 1024];
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    // A signal arrived before any byte was read; without the retry the whole event would be lost.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errors::Fail(errors::Errno(errno));
    // Zero is end of file, so the input is complete once the writer has closed its end.
    if (n == 0) return data;
    data.append(buf, static_cast<size_t>(n));
  }
}

std::string workingDirectory() {
  std::vector<char> buf(4096);
  // getcwd fails when the path with its terminator exceeds the buffer or the directory is gone;
  // the result is then empty.
  return getcwd(buf.data(), buf.size()) ? std::string(buf.data()) : std::string();
}

}  // namespace

int HandleHookCommand(const std::vector<std::string>& args) {
  if (args.empty()) {
    std::fputs(kUsage, stderr);
    return 1;
  }
  tracing::Span span =
      telemetry::Tracer().Start("orvane.hook", {.attributes = {{"hook.type", args[0]}}});
  auto it = handlers().find(args[0]);
  if (it == handlers().end()) {
    std::fputs(kUsage, stderr);
    return 1;
  }
  int status = it->second();
  span.End();
  return status;
}

// A text that is no object leaves all three members unset and so fails the same check as a member
// of the wrong type. Absent members pass as "": {"cwd":"/w"} is accepted with an empty transcript
// path and session id, while {"cwd":5} is an error.
errors::Result<HookEvent> parseHookEvent(std::string_view raw) {
  auto event = jsonutil::Parse(raw);
  if (!event) return tl::unexpected(event.error());
  std::optional<std::string> cwd, transcript, sessionId;
  if (event->is_object()) {
    cwd = stringKey(*event, "cwd");
    transcript = stringKey(*event, "transcript_path");
    sessionId = stringKey(*event, "session_id");
  }
  if (!cwd || !transcript || !sessionId)
    return errors::Fail("not an object with string cwd, transcript_path and session_id");
  return HookEvent{std::move(*event), std::move(*cwd), std::move(*transcript), std::move(*sessionId)};
}

std::optional<HookInput> hookReadStdinAndFindSession() {
  // Taken before the read, so time spent waiting for input counts against the budget: if the input
  // takes 200 ms, 500 of the 700 ms remain for delivery.
  const auto deadline = std::chrono::steady_clock::now() + kDeliveryBudget;
  auto raw = readAll(STDIN_FILENO);
  if (!raw) {
    util::DebugLog("hookReadStdin: stdin read error: %s", raw.error().message.c_str());
    return std::nullopt;
  }
  HookInput in;
  in.deadline = deadline;
  in.rawBytes = raw->size();
  auto event = parseHookEvent(*raw);
  if (!event) {
    util::DebugLog("hookReadStdin: json unmarshal error: %s", event.error().message.c_str());
    return std::nullopt;
  }
  in.event = std::move(event->event);
  // cwd is a separate copy, so moving the JSON object out just above does not affect it.
  in.dir = event->cwd.empty() ? workingDirectory() : event->cwd;
  in.transcriptPath = std::move(event->transcriptPath);
  in.claudeSessionId = std::move(event->claudeSessionId);

  auto session = session::FindSessionByWorkspace(in.dir);
  if (!session) {
    util::DebugLog("hookReadStdin: no session found for cwd=%s", in.dir.c_str());
    return std::nullopt;
  }
  in.session = std::move(*session);
  util::DebugLog("hookReadStdin: found session streamId=%s, claudeSessionId=%s",
                 in.session.StreamID.c_str(), in.claudeSessionId.c_str());
  return in;
}

// Callers must test the optional and not the text, since an absent member comes back as a present
// but empty string.
std::optional<std::string> stringKey(const json& event, const char* key) {
  auto it = event.find(key);
  if (it == event.end() || it->is_null()) return std::string();
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

int64_t nowSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

// Handlers add their own members to the returned object, so a member with one of these four names
// would replace the envelope's value.
json metadataPayload(const types::SessionFile& session, std::string_view subtype, int64_t timestamp) {
  return json{{"streamId", session.StreamID},
              {"type", "metadata"},
              {"subtype", subtype},
              {"timestamp", timestamp}};
}

// With no lines the key is left out altogether, so a receiver sees a missing member and not an
// empty array.
void addLines(json& payload, const char* key, std::vector<json> lines) {
  if (!lines.empty()) payload[key] = std::move(lines);
}

void writeStdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Pushes the text out now instead of leaving it in the stdio buffer until exit.
  std::fflush(stdout);
}

}  // namespace orvane::hooks
