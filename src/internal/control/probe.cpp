// Whether an orchestrator answers on a control socket already there: a second
// orvane must leave a running one alone and may only replace the socket of
// one that died (whose file stays behind, with nobody listening on it).
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "internal/control/server_internal.h"

namespace orvane::control {
namespace {

// How long the socket's owner has to accept and answer. One that listens
// but does not answer in this time (stopped, busy) is running all the same:
// it keeps the socket, and the message says it did not answer.
constexpr std::chrono::milliseconds kProbeWait{2000};

constexpr char kProbeRequest[] = "GET /status HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";

void setTimeouts(int fd) {
  timeval tv{};
  tv.tv_sec = kProbeWait.count() / 1000;
  tv.tv_usec = static_cast<suseconds_t>((kProbeWait.count() % 1000) * 1000);
  (void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Sends the request and waits for the first bytes of a reply.
bool answers(int fd) {
  if (send(fd, kProbeRequest, sizeof kProbeRequest - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof kProbeRequest - 1))
    return false;
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(kProbeWait.count())) <= 0) return false;
  char buf[16];
  return recv(fd, buf, sizeof buf, 0) > 0;
}

}  // namespace

std::optional<Running> RunningAt(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return std::nullopt;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  setTimeouts(fd);
  std::optional<Running> running;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    // Connected: a process listens there. Its id comes with the connection
    // (the listener's, as it was when it called listen).
    Running r;
#ifdef SO_PEERCRED
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) r.pid = cred.pid;
#endif
    r.answered = answers(fd);
    running = r;
  } else if (errno == EAGAIN || errno == EINPROGRESS || errno == ETIMEDOUT) {
    running = Running{};  // listening with its queue full: alive, and busy
  }
  close(fd);
  return running;
}

errors::Error AlreadyRunning(const Running& r) {
  std::string text = "orvane is already running";
  if (r.pid > 0) text += " (pid " + std::to_string(r.pid) + (r.answered ? ")" : ", not answering)");
  else if (!r.answered) text += " (not answering)";
  return errors::New(std::move(text), errors::Kind::kAlreadyRunning);
}

}  // namespace orvane::control
