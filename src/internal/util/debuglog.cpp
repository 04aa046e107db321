#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

// The debug log holds the lines of the short-lived processes (hooks, the MCP
// server), whose standard error nobody reads. Its lines name sessions and
// what the agent did, so it is written only while debugging is on, in
// orvane's own private directory, readable by its owner alone.
#include "config/config.h"
#include "internal/util/util.h"

namespace orvane::util {
namespace {

constexpr char kDebugLogName[] = "debug.log";
constexpr mode_t kDebugLogMode = 0600;
constexpr mode_t kHomeMode = 0700;

std::mutex pathMu;  // guards testPath
std::string& testPath() {
  // Never destroyed: threads that outlive main may still log.
  static std::string* path = new std::string;
  return *path;
}

}  // namespace

bool DebugEnabled() {
  static const bool on = config::Current()->debug;
  return on;
}

void Debugf(const char* format, ...) {
  if (!DebugEnabled()) return;
  va_list ap;
  va_start(ap, format);
  std::vfprintf(stderr, format, ap);
  va_end(ap);
}

std::string DebugLogPath() {
  {
    std::lock_guard<std::mutex> lk(pathMu);
    if (!testPath().empty()) return testPath();
  }
  // Where session::OrvaneDir is (this layer cannot ask it).
  auto cfg = config::Current();
  const std::string base = cfg->orvaneHome.empty() ? cfg->home : cfg->orvaneHome;
  if (base.empty()) return "";
  return CleanPath(base + "/.orvane/" + kDebugLogName);
}

void SetDebugLogPathForTest(std::string path) {
  std::lock_guard<std::mutex> lk(pathMu);
  testPath() = std::move(path);
}

void DebugLog(const char* format, ...) {
  // Asked each time rather than once: a hook lives for one call anyway.
  if (!config::Current()->debug) return;
  const std::string path = DebugLogPath();
  if (path.empty()) return;
  (void)MakeDirs(path.substr(0, path.rfind('/') + 1), kHomeMode);
  // Never follow a link, never block on a FIFO, and only append to a regular
  // file of our own, so the log can neither clobber nor leak into another
  // file; one left readable by others is made private.
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, kDebugLogMode);
  if (fd < 0) return;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
      ((st.st_mode & 077) != 0 && fchmod(fd, kDebugLogMode) != 0)) {
    close(fd);
    return;
  }

  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm tm;
  localtime_r(&tv.tv_sec, &tm);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%03d ", tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(tv.tv_usec / 1000));

  va_list ap;
  va_start(ap, format);
  va_list ap2;
  va_copy(ap2, ap);
  int n = std::vsnprintf(nullptr, 0, format, ap);
  va_end(ap);
  std::string msg(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(msg.data(), msg.size() + 1, format, ap2);
  va_end(ap2);

  // One write per line, so lines of concurrent processes interleave whole.
  std::string line = stamp + msg + "\n";
  (void)!write(fd, line.data(), line.size());
  close(fd);
}

}  // namespace orvane::util
