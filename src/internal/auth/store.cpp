#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "internal/auth/auth.h"
#include "internal/session/session.h"
#include "internal/util/util.h"
#include "jsonutil/jsonutil.h"

namespace orvane::auth {
namespace {

errors::Result<std::string> readAll(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    return errors::Fail("open " + path + ": " + errors::Errno(err),
                        err == ENOENT ? errors::Kind::kNotFound : errors::Kind::kOther);
  }
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      close(fd);
      return errors::Fail("read " + path + ": " + errors::Errno(err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return data;
}

}  // namespace

std::string authFilePath() { return session::OrvaneDir() + "/auth.json"; }

errors::Result<types::AuthData> LoadAuth() {
  auto data = readAll(authFilePath());
  if (!data) return tl::unexpected(data.error());
  return types::Decode<types::AuthData>(*data);
}

errors::Status SaveAuth(const types::AuthData& auth) {
  std::string path = authFilePath();
  // A failure here shows up in the write that follows.
  (void)util::MakeDirs(session::OrvaneDir(), 0700);
  return util::WriteFileAtomic(path, jsonutil::Indented(types::ToJson(auth)), 0600, /*durable=*/true);
}

}  // namespace orvane::auth
