/*
 * Finds a free loopback port, filters environment entries and tests whether a path exists. The
 * functions share no state.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/util/util.h"

namespace orvane::util {

errors::Result<int> FindFreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return errors::Fail("failed to open a socket: " + errors::Errno(errno));
  struct sockaddr_in addr {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname then writes the chosen port into addr.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 1) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Saved first, because close may change errno.
    int err = errno;
    close(fd);
    return errors::Fail("failed to listen on 127.0.0.1:0: " + errors::Errno(err));
  }
  close(fd);
  return static_cast<int>(ntohs(addr.sin_port));
}

std::vector<std::string> FilterEnv(const std::vector<std::string>& env, std::string_view exclude) {
  // The "=" makes the match cover the full name: excluding "PATH" keeps "PATHS=x".
  std::string prefix = std::string(exclude) + "=";
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& e : env)
    if (!e.starts_with(prefix)) out.push_back(e);
  return out;
}

bool FileExists(const std::string& path) {
  struct stat st;
  // stat follows links, so a dangling link gives false, while a directory gives true.
  return stat(path.c_str(), &st) == 0;
}

}  // namespace orvane::util
