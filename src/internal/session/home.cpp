#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "config/config.h"
#include "internal/session/session.h"
#include "internal/util/util.h"

namespace orvane::session {

std::string OrvaneDir() {
  auto cfg = config::Current();
  std::string base = cfg->orvaneHome;
  if (base.empty()) base = cfg->home;
  if (base.empty()) return ".orvane";
  return util::CleanPath(base + "/.orvane");
}

std::string SessionsDir() { return OrvaneDir() + "/sessions"; }

void MakeHome() {
  constexpr mode_t kPrivate = 0700;
  // The home holds the control socket and credentials, the sessions name the
  // broadcasts and their server, the transcripts how far each conversation
  // went: none of it is for the machine's other users.
  for (const std::string& dir : {OrvaneDir(), SessionsDir(), OrvaneDir() + "/transcripts"}) {
    if (!util::MakeDirs(dir, kPrivate)) continue;
    struct stat st;
    if (lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) != 0)
      (void)chmod(dir.c_str(), st.st_mode & kPrivate);
  }
}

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
  auto cfg = config::Current();
  std::string dir = cfg->claudeConfigDir;
  if (!dir.empty()) return util::CleanPath(dir);
  std::string home = cfg->home;
  if (home.empty()) return "";
  return util::CleanPath(home + "/.claude");
}

}  // namespace orvane::session
