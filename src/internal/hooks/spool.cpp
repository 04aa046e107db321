// The stream's spool: metadata messages that a hook call could not deliver
// in its time, kept in order for the next call. One compact JSON object per
// line in the stream's cursor directory (so the stream's stop removes it),
// mode 0600, at most kMaxSpoolBytes; past that a message is dropped and
// counted in "spool.dropped" beside it.
//
// Two locks, both flock(2) on files beside the spool: "spool.lock" is held
// only for moments of local file work (an append, the compaction after a
// drain), never across a network request; "spool.sender" is held by the one
// hook process that currently sends, for its whole call, so that messages
// reach the server in the order they were made.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "internal/hooks/internal.h"
#include "internal/redact/redact.h"
#include "internal/session/session.h"
#include "internal/util/util.h"

namespace orvane::hooks {
namespace {

constexpr mode_t kSpoolFileMode = 0600;
constexpr auto kSenderLockPoll = std::chrono::milliseconds(5);

errors::Status writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errors::Fail(errors::Errno(errno));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

int openLockFile(const std::string& path) {
  return open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, kSpoolFileMode);
}

// Holds the content lock for its lifetime.
class ContentLock {
 public:
  explicit ContentLock(const SpoolPaths& paths) : fd_(openLockFile(paths.lock)) {
    if (fd_ >= 0) {
      while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~ContentLock() {
    if (fd_ >= 0) close(fd_);
  }
  ContentLock(const ContentLock&) = delete;
  ContentLock& operator=(const ContentLock&) = delete;
  bool Held() const { return fd_ >= 0; }

 private:
  int fd_;
};

}  // namespace

std::optional<SpoolPaths> spoolPaths(std::string_view streamId) {
  auto dir = session::TranscriptCursorDir(streamId);
  if (!dir) return std::nullopt;
  return SpoolPaths{*dir, *dir + "/spool.jsonl", *dir + "/spool.lock", *dir + "/spool.sender",
                    *dir + "/spool.dropped"};
}

int lockSender(const SpoolPaths& paths, std::chrono::steady_clock::time_point until) {
  (void)util::MakeDirs(paths.dir, kCursorDirMode);
  int fd = openLockFile(paths.sender);
  if (fd < 0) return -1;
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= until) {
      close(fd);
      return -1;
    }
    std::this_thread::sleep_for(kSenderLockPoll);
  }
  return fd;
}

int64_t spoolDropped(const SpoolPaths& paths) {
  auto text = util::ReadFileBounded(paths.dropped, 32, /*follow_link=*/false);
  return text ? std::strtoll(text->c_str(), nullptr, 10) : 0;
}

void countSpoolDrop(const SpoolPaths& paths, const char* why) {
  ContentLock lock(paths);
  int64_t n = spoolDropped(paths) + 1;
  (void)util::WriteFileAtomic(paths.dropped, std::to_string(n), kSpoolFileMode);
  util::DebugLog("hook spool: message dropped (%s), %lld dropped so far", why, static_cast<long long>(n));
}

bool appendToSpool(const SpoolPaths& paths, std::string_view message) {
  // What waits on disk for a later call holds no secret either (the post
  // redacts again, which changes nothing more).
  const std::string redacted = redact::JSON(message);
  (void)util::MakeDirs(paths.dir, kCursorDirMode);
  bool kept = false;
  {
    ContentLock lock(paths);
    int fd = open(paths.spool.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                  kSpoolFileMode);
    struct stat st;
    if (lock.Held() && fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<uint64_t>(st.st_size) + redacted.size() + 1 <= kMaxSpoolBytes) {
      std::string line = redacted;
      line += '\n';
      kept = static_cast<bool>(writeAll(fd, line));
    }
    if (fd >= 0) close(fd);
  }
  if (!kept) countSpoolDrop(paths, "spool full or not writable");
  return kept;
}

std::optional<std::string> readSpoolEntry(const SpoolPaths& paths, int64_t& offset) {
  int fd = open(paths.spool.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string entry;
  char buf[64 << 10];
  std::optional<std::string> out;
  for (int64_t at = offset;;) {
    ssize_t n = pread(fd, buf, sizeof buf, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // an entry without its newline is still being written
    std::string_view got(buf, static_cast<size_t>(n));
    size_t nl = got.find('\n');
    entry.append(got.substr(0, nl));
    if (nl != std::string_view::npos) {
      offset += static_cast<int64_t>(entry.size()) + 1;
      out = std::move(entry);
      break;
    }
    if (entry.size() > kMaxSpoolBytes) break;
    at += n;
  }
  close(fd);
  return out;
}

void removeSpoolHead(const SpoolPaths& paths, int64_t upTo) {
  if (upTo <= 0) return;
  ContentLock lock(paths);
  int in = open(paths.spool.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (in < 0) return;
  struct stat st;
  if (fstat(in, &st) != 0 || st.st_size <= upTo) {
    close(in);
    unlink(paths.spool.c_str());
    return;
  }
  // The rest goes to a new file that replaces the spool whole.
  std::string tmp = paths.spool + ".tmp";
  int out = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, kSpoolFileMode);
  bool ok = out >= 0;
  char buf[64 << 10];
  for (off_t at = static_cast<off_t>(upTo); ok;) {
    ssize_t n = pread(in, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    ok = static_cast<bool>(writeAll(out, std::string_view(buf, static_cast<size_t>(n))));
    at += n;
  }
  close(in);
  if (out >= 0) close(out);
  if (ok && rename(tmp.c_str(), paths.spool.c_str()) == 0) return;
  unlink(tmp.c_str());
  util::DebugLog("hook spool: could not remove delivered messages; they will be sent again");
}

}  // namespace orvane::hooks
