#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "config/config.h"
#include "internal/util/util.h"

namespace orvane::util {
namespace {

constexpr const char* kDebugLogPath = "/tmp/orvane-hook-debug.log";

std::mutex pathMu;  // guards logPath
std::string& logPath() {
  // Never destroyed: threads that outlive main may still log.
  static std::string* path = new std::string(kDebugLogPath);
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
  std::lock_guard<std::mutex> lk(pathMu);
  return logPath();
}

void SetDebugLogPathForTest(std::string path) {
  std::lock_guard<std::mutex> lk(pathMu);
  logPath() = std::move(path);
}

void DebugLog(const char* format, ...) {
  // A fixed name in /tmp may have been planted by someone else: never follow
  // a link, never block on a FIFO, and only append to a regular file of our
  // own, so the log can neither clobber nor leak into another file.
  int fd = open(DebugLogPath().c_str(),
                O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
  if (fd < 0) return;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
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
