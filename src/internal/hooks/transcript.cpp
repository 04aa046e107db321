// Transcript cursors and readers. A transcript is streamed line by line from
// the cursor through the session package's bounded line reader. Several hook
// processes may read the same transcript at once; the cursor file is replaced
// whole by rename, so each sees an old or a new offset, never a torn one (they
// may then post overlapping increments, which is preferred over taking a lock
// in a hook).
#include "internal/hooks/transcript.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <charconv>
#include <set>

#include "internal/session/lines.h"
#include "internal/session/session.h"
#include "internal/util/util.h"

namespace orvane::hooks {
namespace {

// A cursor is a decimal number; anything longer is not one.
constexpr size_t kMaxCursorFileBytes = 64;

// The decimal number at the start of the text (after white space); 0 for
// anything else, a negative number included.
int64_t parseOffset(std::string_view text) {
  size_t i = text.find_first_not_of(" \t\r\n");
  if (i == std::string_view::npos) return 0;
  text.remove_prefix(i);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  (void)ptr;
  return ec == std::errc() && v > 0 ? v : 0;
}

bool keptType(const json& line) {
  static const std::set<std::string, std::less<>> kKept = {"user",        "assistant", "tool_use",
                                                           "tool_result", "thinking",  "result"};
  auto it = line.find("type");
  return it != line.end() && it->is_string() && kKept.count(it->get_ref<const std::string&>()) > 0;
}

// Calls f with every block object of the message.content array of a line of
// the given type.
template <class F>
void forEachBlock(const json& line, std::string_view type, F f) {
  if (jsonutil::String(line, "type") != type) return;
  auto msg = line.find("message");
  if (msg == line.end() || !msg->is_object()) return;
  auto content = msg->find("content");
  if (content == msg->end() || !content->is_array()) return;
  for (const auto& block : *content) {
    if (block.is_object()) f(block);
  }
}

}  // namespace

std::string cursorFileName(std::string_view transcriptPath) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(transcriptPath.data(), transcriptPath.size(), digest, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string name;
  for (int i = 0; i < 8; ++i) {
    name += hex[digest[i] >> 4];
    name += hex[digest[i] & 15];
  }
  return name + ".offset";
}

TranscriptChunk readTranscriptChunk(std::string_view streamId, const std::string& transcriptPath,
                                    LineForm form) {
  TranscriptChunk chunk;
  if (transcriptPath.empty()) return chunk;
  auto dir = session::TranscriptCursorDir(streamId);
  if (!dir) return chunk;
  (void)util::MakeDirs(*dir, kCursorDirMode);
  const std::string cursorPath = *dir + "/" + cursorFileName(transcriptPath);

  int64_t offset = 0;
  if (auto text = util::ReadFileBounded(cursorPath, kMaxCursorFileBytes, /*follow_link=*/false)) {
    offset = parseOffset(*text);
  }

  int fd = session::OpenTranscript(transcriptPath);
  if (fd < 0) return chunk;
  if (offset > 0 && lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
    close(fd);
    return chunk;
  }
  chunk.cursorPath = cursorPath;
  chunk.start = offset;
  size_t keptBytes = 0;
  auto scan = session::ScanTranscriptLines(fd, session::LastLine::kLeave, [&](std::string_view line) {
    auto j = jsonutil::Parse(line);
    if (!j || !j->is_object() || !keptType(*j)) return true;
    size_t kept = chunk.lines.size() + chunk.texts.size();
    if (kept > 0 && (kept >= kChunkMaxLines || keptBytes + line.size() > kChunkMaxBytes)) {
      chunk.more = true;
      return false;
    }
    keptBytes += line.size();
    if (form == LineForm::kText) chunk.texts.emplace_back(line);
    else chunk.lines.push_back(std::move(*j));
    return true;
  });
  close(fd);
  chunk.end = offset + scan.consumed;
  return chunk;
}

void commitTranscriptChunk(const TranscriptChunk& chunk) {
  if (chunk.cursorPath.empty()) return;
  (void)util::WriteFileAtomic(chunk.cursorPath, std::to_string(chunk.end), kCursorFileMode);
}

std::vector<json> readTranscriptIncrement(std::string_view streamId, const std::string& transcriptPath) {
  TranscriptChunk chunk = readTranscriptChunk(streamId, transcriptPath);
  commitTranscriptChunk(chunk);
  return std::move(chunk.lines);
}

std::string readFirstUserPrompt(const std::string& transcriptPath) {
  if (transcriptPath.empty()) return "";
  int fd = session::OpenTranscript(transcriptPath);
  if (fd < 0) return "";
  std::string prompt;
  session::ScanTranscriptLines(fd, session::LastLine::kTake, [&](std::string_view line) {
    auto j = jsonutil::Parse(line);
    if (!j || !j->is_object()) return true;
    forEachBlock(*j, "user", [&](const json& block) {
      if (prompt.empty() && jsonutil::String(block, "type") == "text") prompt = jsonutil::String(block, "text");
    });
    return prompt.empty();
  });
  close(fd);
  return prompt;
}

std::optional<json> extractUsageFromTranscript(const std::vector<json>& lines) {
  static const char* kKeys[] = {"input_tokens", "output_tokens", "cache_read_input_tokens",
                                "cache_creation_input_tokens"};
  double sums[4] = {0, 0, 0, 0};
  bool found = false;
  std::set<std::string, std::less<>> counted;  // message ids whose usage is in the sums
  for (const auto& line : lines) {
    if (jsonutil::String(line, "type") != "assistant") continue;
    auto msg = line.find("message");
    if (msg == line.end() || !msg->is_object()) continue;
    auto usage = msg->find("usage");
    if (usage == msg->end() || !usage->is_object()) continue;
    found = true;
    std::string id = jsonutil::String(*msg, "id");
    if (!id.empty() && !counted.insert(id).second) continue;
    for (int i = 0; i < 4; ++i) {
      auto v = usage->find(kKeys[i]);
      if (v != usage->end() && v->is_number()) sums[i] += v->get<double>();
    }
  }
  if (!found) return std::nullopt;
  json out = json::object();
  for (int i = 0; i < 4; ++i) out[kKeys[i]] = jsonutil::ClampToInt64(sums[i]);
  return out;
}

std::vector<std::string> extractToolUseIDs(const std::vector<json>& lines) {
  std::vector<std::string> ids;
  for (const auto& line : lines) {
    forEachBlock(line, "assistant", [&](const json& block) {
      if (jsonutil::String(block, "type") != "tool_use") return;
      if (std::string id = jsonutil::String(block, "id"); !id.empty()) ids.push_back(std::move(id));
    });
  }
  return ids;
}

std::string extractAssistantText(const std::vector<json>& lines) {
  std::string text;
  bool first = true;
  for (const auto& line : lines) {
    forEachBlock(line, "assistant", [&](const json& block) {
      if (jsonutil::String(block, "type") != "text") return;
      std::string t = jsonutil::String(block, "text");
      if (t.empty()) return;
      if (!first) text += '\n';
      text += t;
      first = false;
    });
  }
  return text;
}

}  // namespace orvane::hooks
