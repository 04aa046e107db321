// Transcript cursors and readers. A transcript can be large and grows while
// Claude Code works, so it is streamed line by line from the cursor through one
// bounded line buffer and never loaded whole. Several hook processes may read
// the same transcript at once; the cursor file is replaced whole by rename, so
// each sees an old or a new offset, never a torn one (they may then post
// overlapping increments, which is preferred over taking a lock in a hook).
#include "internal/hooks/transcript.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <functional>
#include <set>

#include "internal/session/session.h"
#include "internal/util/util.h"

namespace orvane::hooks {
namespace {

constexpr size_t kReadChunkBytes = 64 * 1024;
// A cursor is a decimal number; anything longer is not one.
constexpr size_t kMaxCursorFileBytes = 64;

// Calls onLine with each line (newline and a carriage return before it
// dropped) until it returns false or the input ends. A line longer than the
// limit is passed over without being handed on. Returns the bytes of the
// complete lines taken, newlines and carriage returns included, so that the
// result added to the starting offset lands on the start of the next line; a
// line for which onLine returned false is not taken. With takeTail, a last
// line without newline is handed on too (it is never counted: it may still be
// growing).
int64_t scanLines(int fd, bool takeTail, const std::function<bool(std::string_view)>& onLine) {
  int64_t consumed = 0;
  std::string line;
  int64_t rawLen = 0;  // bytes of the current line so far, as in the file
  bool overLong = false;
  std::vector<char> buf(kReadChunkBytes);
  while (true) {
    ssize_t n = read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buf.data(), static_cast<size_t>(n));
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      std::string_view part = chunk.substr(0, nl);
      rawLen += static_cast<int64_t>(part.size());
      if (!overLong) {
        if (line.size() + part.size() + 1 > kMaxTranscriptLineBytes) {
          overLong = true;
          line.clear();
        } else {
          line.append(part);
        }
      }
      if (nl == std::string_view::npos) break;
      chunk.remove_prefix(nl + 1);
      if (!overLong) {
        std::string_view text = line;
        if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
        if (!onLine(text)) return consumed;
      }
      consumed += rawLen + 1;
      line.clear();
      rawLen = 0;
      overLong = false;
    }
  }
  if (takeTail && !overLong && !line.empty()) {
    std::string_view text = line;
    if (text.back() == '\r') text.remove_suffix(1);
    onLine(text);
  }
  return consumed;
}

// Opens a regular file for reading; a FIFO or device would block or never end.
int openTranscript(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return -1;
  }
  return fd;
}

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

  int fd = openTranscript(transcriptPath);
  if (fd < 0) return chunk;
  if (offset > 0 && lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
    close(fd);
    return chunk;
  }
  chunk.cursorPath = cursorPath;
  chunk.start = offset;
  size_t keptBytes = 0;
  chunk.end = offset + scanLines(fd, false, [&](std::string_view line) {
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
  int fd = openTranscript(transcriptPath);
  if (fd < 0) return "";
  std::string prompt;
  scanLines(fd, true, [&](std::string_view line) {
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
