/*
 * Replaces files whole, reads them up to a byte limit, creates directory chains and tidies paths
 * as text. A write goes through writeAll into a temporary file beside the target and then a
 * rename, so a failure at any of these steps leaves the old target in place. MakeDirs passes its
 * argument through CleanPath first, so its walk meets single separators.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "internal/util/util.h"

namespace orvane::util {
namespace {

constexpr int kTempNameAttempts = 32;

errors::Status writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Fail(errors::Errno(errno));
    }
    // write may accept part of the bytes: 4 taken out of 10 leave 6 for the next pass.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

errors::Status WriteFileAtomic(const std::string& path, std::string_view bytes, mode_t mode,
                               bool durable) {
  size_t slash = path.rfind('/');
  // "a.txt" gives ".", "/a.txt" gives "/" and "x/y/a.txt" gives "x/y"; staying in the target's
  // directory keeps the rename within one file system.
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  auto fail = [&](const std::string& why) {
    return errors::Fail("failed to write " + path + ": " + why);
  };
  if (base.empty()) return fail("no file name");

  // The temporary name starts with "." and never ends like the final name, so
  // directory walks that pick files by suffix pass over it.
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < kTempNameAttempts && fd < 0; ++attempt) {
    tmp = (dir == "/" ? "" : dir) + "/." + base + ".tmp" + GenerateStreamID();
    fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    // Only a name collision is worth another random name; a different error would just repeat.
    if (fd < 0 && errno != EEXIST) return fail(errors::Errno(errno));
  }
  if (fd < 0) return fail("no free temporary name");

  errors::Status st = writeAll(fd, bytes);
  if (st && durable && fsync(fd) != 0) st = errors::Fail(errors::Errno(errno));
  // close runs even after a failed write so the descriptor is released, but its error is kept only
  // when no earlier one exists.
  if (close(fd) != 0 && st) st = errors::Fail(errors::Errno(errno));
  if (st && rename(tmp.c_str(), path.c_str()) != 0) st = errors::Fail(errors::Errno(errno));
  if (!st) {
    unlink(tmp.c_str());
    return fail(st.error().message);
  }
  return {};
}

errors::Result<std::string> ReadFileBounded(const std::string& path, size_t max_bytes,
                                            bool follow_link, struct stat* identity) {
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow_link ? 0 : O_NOFOLLOW);
  int fd = open(path.c_str(), flags);
  if (fd < 0) {
    int err = errno;
    return errors::Fail("open " + path + ": " + errors::Errno(err),
                        err == ENOENT ? errors::Kind::kNotFound : errors::Kind::kOther);
  }
  // The caller's message is built before close runs, so close cannot overwrite the errno it
  // reports.
  auto fail = [&](std::string why) {
    close(fd);
    return errors::Fail(std::move(why));
  };
  struct stat st;
  if (fstat(fd, &st) != 0) return fail("stat " + path + ": " + errors::Errno(errno));
  // Filled before the type and size checks, so the caller gets it even when the file is then
  // refused.
  if (identity) *identity = st;
  if (!S_ISREG(st.st_mode)) return fail(path + " is not a regular file");
  const std::string tooLarge = path + " is larger than " + std::to_string(max_bytes) + " bytes";
  if (static_cast<uint64_t>(st.st_size) > max_bytes) return fail(tooLarge);
  std::string data;
  data.reserve(static_cast<size_t>(st.st_size));
  char buf[64 << 10];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("read " + path + ": " + errors::Errno(errno));
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    // st_size was only a snapshot. A file of exactly max_bytes passes, and one that grows is
    // stopped after at most one buffer of excess.
    if (data.size() > max_bytes) return fail(tooLarge);
  }
  close(fd);
  return data;
}

errors::Status MakeDirs(const std::string& path, mode_t mode) {
  std::string clean = CleanPath(path);
  for (size_t i = 1; i <= clean.size(); ++i) {
    // Stops at each separator and at the end: "a/b" tries "a", then "a/b". Starting at 1 steps
    // over a leading "/".
    if (i != clean.size() && clean[i] != '/') continue;
    std::string part = clean.substr(0, i);
    if (mkdir(part.c_str(), mode) == 0) continue;
    int err = errno;
    struct stat st;
    // stat follows links, so a link to a directory counts, as does a directory another process has
    // just made.
    if (err == EEXIST && stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return errors::Fail("failed to create " + part + ": " + errors::Errno(err == EEXIST ? ENOTDIR : err));
  }
  return {};
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view el = path.substr(i, j - i);
    if (el.empty() || el == ".") {
      // dropped
    } else if (el == "..") {
      // ".." cancels a preceding real name, is dropped at the root and is otherwise kept:
      // "a/../../b" becomes "../b", "/../b" becomes "/b".
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(el);
    } else {
      parts.push_back(el);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

}  // namespace orvane::util
