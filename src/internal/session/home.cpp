#include <signal.h>

#include <climits>
#include <cstdlib>

#include "internal/session/session.h"
#include "internal/util/util.h"

namespace orvane::session {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

std::string OrvaneDir() {
  std::string base = env("ORVANE_HOME");
  if (base.empty()) base = env("HOME");
  if (base.empty()) return ".orvane";
  return util::CleanPath(base + "/.orvane");
}

std::string SessionsDir() { return OrvaneDir() + "/sessions"; }

errors::Result<std::string> TranscriptCursorDir(std::string_view streamId) {
  if (auto st = util::ValidStreamID(streamId); !st) return tl::unexpected(st.error());
  return OrvaneDir() + "/transcripts/" + std::string(streamId);
}

errors::Result<std::string> SessionFilePath(std::string_view streamId) {
  if (auto st = util::ValidStreamID(streamId); !st) return tl::unexpected(st.error());
  return SessionsDir() + "/" + std::string(streamId) + ".json";
}

bool ProcessAlive(int64_t pid) {
  // 0 and negative values would signal whole process groups.
  if (pid <= 0 || pid > INT_MAX) return false;
  return kill(static_cast<pid_t>(pid), 0) == 0;
}

std::string ClaudeConfigDir() {
  std::string dir = env("CLAUDE_CONFIG_DIR");
  if (!dir.empty()) return util::CleanPath(dir);
  std::string home = env("HOME");
  if (home.empty()) return "";
  return util::CleanPath(home + "/.claude");
}

}  // namespace orvane::session
