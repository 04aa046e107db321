// A screen's /events stream over the control socket: one HTTP/1.1 request,
// then server-sent events read as they come (chunked or not), with nothing
// but the socket and the stop descriptor to wait on between them.
#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "internal/fkeybar/client.h"

#ifndef MSG_NOSIGNAL
#define MSG_NOSIGNAL 0  // SO_NOSIGPIPE does it where this is missing
#endif

namespace orvane::fkeybar {
namespace {

constexpr char kRequest[] = "GET /events HTTP/1.1\r\nHost: localhost\r\nAccept: text/event-stream\r\n\r\n";
// No orchestrator sends more: a larger head or event is a broken stream.
constexpr size_t kMaxHead = 16 << 10;
constexpr size_t kMaxEvent = 1 << 20;
constexpr size_t kReadBytes = 16 << 10;

// send may take just part of s, so what it took is cut off and the rest is sent again; an
// interrupted call is retried and is no failure.
bool writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Whether the head names chunked transfer coding (header names and the
// value without regard to case).
bool isChunked(std::string_view head) {
  for (size_t pos = 0; pos < head.size();) {
    size_t eol = head.find("\r\n", pos);
    if (eol == std::string_view::npos) eol = head.size();
    std::string_view line = head.substr(pos, eol - pos);
    pos = eol + 2;
    constexpr std::string_view kName = "transfer-encoding:";
    if (line.size() >= kName.size() && strncasecmp(line.data(), kName.data(), kName.size()) == 0) {
      // Looks for the word anywhere in a lowercased copy of the value, so "gzip, chunked" counts
      // too.
      std::string value(line.substr(kName.size()));
      for (auto& c : value) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
      if (value.find("chunked") != std::string::npos) return true;
    }
  }
  return false;
}

}  // namespace

EventFeed::~EventFeed() { disconnect(); }

// Clears the framing state along with the descriptor: bytes left from the old stream would be read
// as the head of the next one. A second call finds fd_ at -1 and closes nothing.
void EventFeed::disconnect() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  headDone_ = chunked_ = false;
  buf_.clear();
  body_.clear();
}

errors::Status EventFeed::connect() {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // >= and not >, since the copy below takes size() + 1 bytes: the path and its NUL.
  if (sockPath_.size() >= sizeof addr.sun_path) return errors::Fail("events: socket path too long");
  std::memcpy(addr.sun_path, sockPath_.c_str(), sockPath_.size() + 1);
  fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd_ < 0) return errors::Fail("events: " + errors::Errno(errno));
  fcntl(fd_, F_SETFD, FD_CLOEXEC);
#ifdef SO_NOSIGPIPE
  int one = 1;
  setsockopt(fd_, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || !writeAll(fd_, kRequest)) {
    // Saved first, since the close in disconnect may change errno.
    int err = errno;
    disconnect();
    return errors::Fail("control server unavailable: " + errors::Errno(err));
  }
  return {};
}

errors::Status EventFeed::fill(int stopFd) {
  pollfd p[2] = {{fd_, POLLIN, 0}, {stopFd, POLLIN, 0}};
  for (;;) {
    // With no stop descriptor (a negative one) just the socket is polled, and p[1].revents keeps
    // the 0 it was set to.
    int n = poll(p, stopFd >= 0 ? 2 : 1, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errors::Fail("events: " + errors::Errno(errno));
    break;
  }
  // Tested before the read, so a stop wins when both descriptors are ready.
  if (p[1].revents != 0) return errors::Fail("events: stopped");
  char buf[kReadBytes];
  ssize_t n;
  do n = read(fd_, buf, sizeof buf);
  while (n < 0 && errno == EINTR);
  if (n <= 0) return errors::Fail("events: the stream ended");
  buf_.append(buf, static_cast<size_t>(n));
  return {};
}

// Moves what is complete from buf_ to body_, taking off the head once and then any chunk framing.
// Success may mean that nothing moved; Next then reads more.
errors::Status EventFeed::unframe() {
  if (!headDone_) {
    size_t end = buf_.find("\r\n\r\n");
    if (end == std::string::npos) {
      if (buf_.size() > kMaxHead) return errors::Fail("events: head too large");
      return {};
    }
    std::string_view head(buf_.data(), end + 2);
    if (head.rfind("HTTP/1.1 200", 0) != 0 && head.rfind("HTTP/1.0 200", 0) != 0)
      return errors::Fail("events: " + std::string(head.substr(0, head.find('\r'))));
    chunked_ = isChunked(head);
    headDone_ = true;
    buf_.erase(0, end + 4);
  }
  if (!chunked_) {
    body_ += buf_;
    buf_.clear();
  }
  while (chunked_) {
    size_t eol = buf_.find("\r\n");
    if (eol == std::string::npos) break;
    size_t len = 0;
    size_t i = 0;
    // "1a" gives 1 * 16 + 10 = 26. The limit is tested after each digit, so len cannot overflow.
    // Reading stops at the first other byte, which passes over a chunk extension.
    for (; i < eol && isxdigit(static_cast<unsigned char>(buf_[i])); ++i) {
      const int c = tolower(static_cast<unsigned char>(buf_[i]));
      len = len * 16 + static_cast<size_t>(c <= '9' ? c - '0' : c - 'a' + 10);
      if (len > kMaxEvent) return errors::Fail("events: chunk too large");
    }
    if (i == 0) return errors::Fail("events: bad chunk");
    if (len == 0) return errors::Fail("events: the stream ended");
    // For "5\r\nhello\r\n" eol is 1, so 1 + 2 + 5 + 2 = 10 bytes must be here. Until then nothing
    // is consumed, and the size line is read again after the next fill.
    if (buf_.size() < eol + 2 + len + 2) break;
    body_.append(buf_, eol + 2, len);
    buf_.erase(0, eol + 2 + len + 2);
  }
  if (body_.size() > kMaxEvent) return errors::Fail("events: event too large");
  return {};
}

std::optional<std::string> EventFeed::takeEvent() {
  for (;;) {
    size_t end = body_.find("\n\n");
    if (end == std::string::npos) return std::nullopt;
    std::string block = body_.substr(0, end);
    body_.erase(0, end + 2);
    // Lines starting "data:" carry the event; comments (":") and other
    // fields are skipped.
    std::string data;
    // Tells an empty "data:" line, which makes an empty event, from a block with no such line,
    // which is passed over. It also puts line feeds only between lines: "data: a" and "data: b"
    // give "a\nb".
    bool any = false;
    for (size_t pos = 0; pos <= block.size();) {
      size_t eol = block.find('\n', pos);
      if (eol == std::string::npos) eol = block.size();
      std::string_view line(block.data() + pos, eol - pos);
      pos = eol + 1;
      if (line.rfind("data:", 0) != 0) continue;
      line.remove_prefix(5);
      if (!line.empty() && line.front() == ' ') line.remove_prefix(1);
      if (any) data += '\n';
      data += line;
      any = true;
    }
    if (any) return data;
  }
}

// Events already in body_ go out first: one read may bring several, and fill would wait for more
// while they lie here. Any failure disconnects, so the next call starts with a new connection.
errors::Result<StatusEvent> EventFeed::Next(int stopFd) {
  if (fd_ < 0) {
    if (auto st = connect(); !st) return tl::unexpected(st.error());
  }
  for (;;) {
    while (auto data = takeEvent()) {
      auto ev = DecodeEvent(*data);
      if (!ev) {
        disconnect();
        return tl::unexpected(ev.error());
      }
      if (*ev) return std::move(**ev);
    }
    errors::Status st = fill(stopFd);
    if (st) st = unframe();
    if (!st) {
      disconnect();
      return tl::unexpected(st.error());
    }
  }
}

}  // namespace orvane::fkeybar
