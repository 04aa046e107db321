// The byte stream under a WebSocket: a blocking socket. Writers hold
// write_mu_ for a whole message so frames never interleave; the one reader
// reads beside them unlocked, as a socket allows. Under a deadline each
// read or write first waits in poll for what is left of it.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "websocket/websocket.h"

namespace orvane::websocket {

namespace {

#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;  // macOS: SO_NOSIGPIPE is set on the socket instead
#endif

}  // namespace

Conn::Conn(int fd, bool owns_fd) : fd_(fd), owns_fd_(owns_fd) {
#ifdef SO_NOSIGPIPE
  int one = 1;
  setsockopt(fd_, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
}

std::shared_ptr<Conn> Conn::Adopt(int fd, bool owns_fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK)) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return std::make_shared<Conn>(fd, owns_fd);
}

Conn::~Conn() {
  if (owns_fd_ && fd_ >= 0) ::close(fd_);
}

void Conn::Close() { ::shutdown(fd_, SHUT_RDWR); }

errors::Status Conn::waitFor(short events) {
  int timeout_ms = -1;
  if (deadline_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ -
                                                                      std::chrono::steady_clock::now());
    if (left.count() <= 0) return errors::Fail("timed out", errors::Kind::kTimeout);
    timeout_ms = static_cast<int>(left.count()) + 1;
  }
  pollfd p{fd_, events, 0};
  for (;;) {
    int r = ::poll(&p, 1, timeout_ms);
    if (r > 0) return {};
    if (r == 0) return errors::Fail("timed out", errors::Kind::kTimeout);
    if (errno != EINTR) return errors::Fail(errors::Errno(errno));
  }
}

errors::Status Conn::WriteAll(std::string_view data) {
  std::lock_guard<std::mutex> lk(write_mu_);
  return writeLocked(data);
}

errors::Status Conn::writeLocked(std::string_view data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    if (deadline_) {
      if (auto w = waitFor(POLLOUT); !w) return w;
    }
    ssize_t n = ::send(fd_, p, left, kSendFlags);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Fail(errors::Errno(errno), errors::Kind::kClosed);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return {};
}

errors::Result<size_t> Conn::ReadSome(void* buf, size_t n) {
  for (;;) {
    if (deadline_) {
      if (auto w = waitFor(POLLIN); !w) return tl::unexpected(w.error());
    }
    ssize_t r = ::recv(fd_, buf, n, 0);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno == EINTR) continue;
    // A socket shut down under a blocked reader may report this instead of EOF.
    if (errno == ECONNRESET || errno == ENOTCONN) return size_t{0};
    return errors::Fail(errors::Errno(errno));
  }
}

// --- Reader ---

Reader::Reader(ConnPtr conn, std::string_view already_read, size_t size)
    : conn_(std::move(conn)), buf_(std::max(size, already_read.size()), '\0') {
  // Not memcpy: an empty view may hold a null pointer, which memcpy must not get.
  std::copy(already_read.begin(), already_read.end(), buf_.begin());
  end_ = already_read.size();
}

errors::Status Reader::fill() {
  if (start_ == end_) start_ = end_ = 0;
  auto n = conn_->ReadSome(buf_.data() + end_, buf_.size() - end_);
  if (!n) return tl::unexpected(n.error());
  if (*n == 0) return errors::Fail("end of stream", errors::Kind::kClosed);
  end_ += *n;
  return {};
}

errors::Status Reader::ReadFull(void* out, size_t n) {
  auto* dst = static_cast<char*>(out);
  size_t done = 0;
  while (done < n) {
    if (start_ < end_) {
      size_t take = std::min(n - done, end_ - start_);
      std::memcpy(dst + done, buf_.data() + start_, take);
      start_ += take;
      done += take;
      continue;
    }
    start_ = end_ = 0;
    errors::Status st;
    if (n - done >= buf_.size()) {
      auto r = conn_->ReadSome(dst + done, n - done);
      if (!r) {
        st = tl::unexpected(r.error());
      } else if (*r == 0) {
        st = errors::Fail("end of stream", errors::Kind::kClosed);
      } else {
        done += *r;
      }
    } else {
      st = fill();
    }
    if (!st) {
      if (done > 0 && st.error().Is(errors::Kind::kClosed))
        return errors::Fail("unexpected end of stream", errors::Kind::kClosed);
      return st;
    }
  }
  return {};
}

}  // namespace orvane::websocket
