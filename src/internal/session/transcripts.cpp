// Claude Code keeps one JSON-lines transcript per session under
// <config>/projects/<project key>/, each read through the bounded line reader
// of lines.h.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "internal/session/lines.h"
#include "internal/session/session.h"
#include "internal/util/util.h"
#include "proc/proc.h"

namespace orvane::session {
namespace {

constexpr size_t kMaxPromptBytes = 50;
constexpr std::chrono::seconds kGitTimeout{10};

// Returns a string as it is, or the text of the first block of type "text" in an array. Blocks of
// other types before it are passed over; later text blocks are not joined on.
std::string firstText(const jsonutil::json& content) {
  if (content.is_string()) return content.get<std::string>();
  if (!content.is_array()) return "";
  for (const auto& block : content) {
    if (jsonutil::String(block, "type") == "text") return jsonutil::String(block, "text");
  }
  return "";
}

// The prompt a user line carries: "message" as a string, Claude Code's
// message.content (a string or blocks whose first text block holds it), or a
// top-level string "content".
std::string userPrompt(const jsonutil::json& line) {
  if (jsonutil::String(line, "type") != "user") return "";
  auto msg = line.find("message");
  if (msg != line.end()) {
    if (msg->is_string()) return msg->get<std::string>();
    if (msg->is_object()) {
      auto content = msg->find("content");
      if (content != msg->end()) {
        // An empty result does not end the search: it falls through to the top-level "content". A
        // "message" that is itself a string is returned at once, even when empty.
        if (std::string p = firstText(*content); !p.empty()) return p;
      }
    }
  }
  return jsonutil::String(line, "content");
}

// count covers JSON lines of whatever type, not just the user's; firstPrompt stays empty until a
// user line yields some text.
struct Summary {
  int64_t count = 0;
  std::string firstPrompt;
};

// Reads the file line by line; a read error ends the reading, and what was
// counted before it stands.
Summary summarise(int fd) {
  Summary s;
  // No offset is kept here, so a last line without a newline can be taken. If it is a half-written
  // object it fails to parse and is skipped.
  ScanTranscriptLines(fd, LastLine::kTake, [&s](std::string_view line) {
    auto j = jsonutil::Parse(line);
    // Objects and a bare null count as messages; arrays, numbers, strings and malformed lines do
    // not. Returning true keeps the scan going past them.
    if (!j || !(j->is_object() || j->is_null())) return true;
    ++s.count;
    if (s.firstPrompt.empty() && j->is_object()) s.firstPrompt = userPrompt(*j);
    return true;
  });
  return s;
}

std::chrono::system_clock::time_point modTime(const struct stat& st) {
#ifdef __APPLE__
  const struct timespec& ts = st.st_mtimespec;
#else
  const struct timespec& ts = st.st_mtim;
#endif
  // The cast drops whatever is finer than the system clock's own tick, so two files changed within
  // one tick compare as equal.
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

}  // namespace

// Falls back to the working directory whenever git gives no usable answer, be it missing, too slow
// or outside a work tree. The result is empty only when getcwd fails, which includes a path that
// does not fit the 4096-byte buffer.
std::string WorkspaceDir() {
  std::vector<char> buf(4096);
  if (!getcwd(buf.data(), buf.size())) return "";
  std::string cwd = buf.data();
  proc::Options o;
  o.argv = {"git", "rev-parse", "--show-toplevel"};
  o.dir = cwd;
  o.timeout = kGitTimeout;
  auto top = proc::Capture(o);
  if (top && !top->empty()) return *top;
  return cwd;
}

std::string ClaudeProjectKey(std::string_view path) {
  // Claude Code (JavaScript) replaces UTF-16 code units: one "-" for a
  // character of the basic plane, two for one beyond it.
  std::string key;
  key.reserve(path.size());
  for (size_t i = 0; i < path.size();) {
    unsigned char c = static_cast<unsigned char>(path[i]);
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum) {
      key += static_cast<char>(c);
      ++i;
      continue;
    }
    // The lead byte announces the length of the UTF-8 sequence; a stray continuation byte or other
    // invalid lead counts as 1.
    size_t len = c >= 0xf0 && c < 0xf8 ? 4 : c >= 0xe0 && c < 0xf0 ? 3 : c >= 0xc0 && c < 0xe0 ? 2 : 1;
    bool whole = i + len <= path.size();
    for (size_t k = 1; whole && k < len; ++k)
      if ((static_cast<unsigned char>(path[i + k]) & 0xc0) != 0x80) whole = false;
    // A cut-off or malformed sequence gives one dash for its first byte, and scanning resumes at
    // the next byte.
    if (!whole) len = 1;
    // For example "/a/é.b" becomes "-a---b": the two bytes of "é" give a single dash, while a
    // four-byte emoji gives two.
    key += len == 4 ? "--" : "-";
    i += len;
  }
  return key;
}

std::string ClaudeProjectDir() {
  // Checked before WorkspaceDir, so git is not started when there is no configuration directory to
  // look in.
  std::string config = ClaudeConfigDir();
  if (config.empty()) return "";
  std::string ws = WorkspaceDir();
  if (ws.empty()) return "";
  return config + "/projects/" + ClaudeProjectKey(ws);
}

bool ClaudeTranscriptExists(std::string_view id) {
  const std::string config = ClaudeConfigDir();
  // The id becomes a file name below, so a slash, which would lead into another directory, is
  // refused.
  if (config.empty() || id.empty() || id.find('/') != std::string_view::npos || id == "." || id == "..") return false;
  const std::string projects = config + "/projects";
  DIR* d = opendir(projects.c_str());
  if (!d) return false;
  bool found = false;
  while (struct dirent* e = readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    const std::string path = projects + "/" + std::string(name) + "/" + std::string(id) + ".jsonl";
    // stat follows symbolic links, so a linked project directory or transcript counts too. Entries
    // that are not directories simply make it fail.
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      found = true;
      break;
    }
  }
  closedir(d);
  return found;
}

std::vector<types::ClaudeSessionInfo> ScanClaudeSessions() {
  std::string dir = ClaudeProjectDir();
  if (dir.empty()) return {};
  return ScanClaudeSessionsIn(dir);
}

std::vector<types::ClaudeSessionInfo> ScanClaudeSessionsIn(const std::string& dir) {
  std::vector<types::ClaudeSessionInfo> out;
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  std::vector<std::string> names;
  while (struct dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    if (name.ends_with(".jsonl") && !name.starts_with("agent-")) names.emplace_back(name);
  }
  closedir(d);
  // readdir promises no order, and the exchanges below are not stable, so their result for equal
  // times depends on this starting order. With a, b and c changed at times 1, 1 and 2, c swaps
  // with a and the list ends as c, b, a.
  std::sort(names.begin(), names.end());

  for (const auto& name : names) {
    std::string path = dir + "/" + name;
    int fd = OpenTranscript(path);
    if (fd < 0) continue;
    struct stat st;
    // Taken before the scan, so LastUpdated is the time as it stood when reading began, even if
    // the file grows meanwhile.
    if (fstat(fd, &st) != 0) {
      close(fd);
      continue;
    }
    Summary s = summarise(fd);
    close(fd);
    if (s.count == 0) continue;
    // A prompt of 50 bytes is kept whole; one of 51 is cut to 50 and "..." is added.
    if (s.firstPrompt.size() > kMaxPromptBytes) s.firstPrompt = s.firstPrompt.substr(0, kMaxPromptBytes) + "...";
    types::ClaudeSessionInfo info;
    // 6 is the length of ".jsonl", so "abc.jsonl" gives the id "abc".
    info.SessionID = name.substr(0, name.size() - 6);
    info.LastUpdated = modTime(st);
    info.FirstPrompt = std::move(s.firstPrompt);
    info.MessageCount = s.count;
    out.push_back(std::move(info));
  }

  // Newest first by plain exchanges; how equal times end up is part of the
  // result (the list is shown numbered and picked by number).
  for (size_t i = 0; i < out.size(); ++i)
    for (size_t j = i + 1; j < out.size(); ++j)
      if (out[j].LastUpdated > out[i].LastUpdated) std::swap(out[i], out[j]);
  return out;
}

std::string RelativeTime(std::chrono::system_clock::time_point t) {
  return RelativeTime(t, std::chrono::system_clock::now());
}

std::string RelativeTime(std::chrono::system_clock::time_point t,
                         std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  auto d = now - t;
  // A time later than now gives a negative difference and also ends here.
  if (d < minutes(1)) return "just now";
  if (d < hours(1)) {
    // Units are cut down, not rounded: 119 seconds is "1 min ago", and 47 hours is "1 day ago".
    auto m = duration_cast<minutes>(d).count();
    return m == 1 ? "1 min ago" : std::to_string(m) + " mins ago";
  }
  auto h = duration_cast<hours>(d).count();
  if (h < 24) return h == 1 ? "1 hour ago" : std::to_string(h) + " hours ago";
  auto days = h / 24;
  return days == 1 ? "1 day ago" : std::to_string(days) + " days ago";
}

}  // namespace orvane::session
