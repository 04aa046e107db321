// The byte stream under a WebSocket. Plain TCP uses a blocking socket. TLS
// uses a non-blocking one: OpenSSL must not be entered by two threads at once,
// so every SSL call runs under ssl_mu_, and a thread that has to wait for the
// socket waits in poll with the lock released, so a blocked reader never holds
// up a writer.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "websocket/handshake.h"
#include "websocket/websocket.h"

namespace orvane::websocket {

namespace {

#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;  // macOS: SO_NOSIGPIPE is set on the socket instead
#endif

// OpenSSL writes to the socket with write(2), which raises SIGPIPE on a
// connection the peer has reset. Where the socket cannot be told not to (Linux),
// hold SIGPIPE blocked in this thread for the write and swallow the one it raised.
class SigpipeGuard {
 public:
  SigpipeGuard() {
#ifndef SO_NOSIGPIPE
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe, &old_);
#endif
  }
  ~SigpipeGuard() {
#ifndef SO_NOSIGPIPE
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    if (!was_pending_) {
      timespec zero{0, 0};
      while (sigtimedwait(&pipe, nullptr, &zero) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
#endif
  }

 private:
#ifndef SO_NOSIGPIPE
  sigset_t old_;
  bool was_pending_ = false;
#endif
};

}  // namespace

Conn::Conn(int fd, bool owns_fd, SSL* ssl, bool client)
    : fd_(fd), owns_fd_(owns_fd), ssl_(ssl), client_(client) {
#ifdef SO_NOSIGPIPE
  int one = 1;
  setsockopt(fd_, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
}

std::shared_ptr<Conn> Conn::Adopt(int fd, bool owns_fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK)) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return std::make_shared<Conn>(fd, owns_fd, nullptr, false);
}

Conn::~Conn() {
  if (ssl_) SSL_free(ssl_);
  if (owns_fd_ && fd_ >= 0) ::close(fd_);
}

void Conn::Close() { ::shutdown(fd_, SHUT_RDWR); }

bool Conn::Readable() {
  if (ssl_) {
    std::lock_guard<std::mutex> lk(ssl_mu_);
    if (SSL_pending(ssl_) > 0) return true;
  }
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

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
  if (!ssl_) {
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
  SigpipeGuard guard;
  while (left > 0) {
    size_t n = 0;
    int err;
    {
      std::lock_guard<std::mutex> lk(ssl_mu_);
      ERR_clear_error();
      int ok = SSL_write_ex(ssl_, p, left, &n);
      err = ok ? SSL_ERROR_NONE : SSL_get_error(ssl_, 0);
      if (err == SSL_ERROR_SSL || err == SSL_ERROR_SYSCALL) {
        std::string text = err == SSL_ERROR_SYSCALL && errno ? errors::Errno(errno) : sslErrorText("tls error");
        return errors::Fail(text, errors::Kind::kClosed);
      }
    }
    if (err == SSL_ERROR_NONE) {
      p += n;
      left -= n;
    } else if (err == SSL_ERROR_WANT_WRITE) {
      if (auto w = waitFor(POLLOUT); !w) return w;
    } else if (err == SSL_ERROR_WANT_READ) {
      if (auto w = waitFor(POLLIN); !w) return w;
    } else {
      return errors::Fail("tls connection closed", errors::Kind::kClosed);
    }
  }
  return {};
}

errors::Result<size_t> Conn::ReadSome(void* buf, size_t n) {
  if (!ssl_) {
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
  for (;;) {
    size_t got = 0;
    int err;
    {
      std::lock_guard<std::mutex> lk(ssl_mu_);
      ERR_clear_error();
      int ok = SSL_read_ex(ssl_, buf, n, &got);
      err = ok ? SSL_ERROR_NONE : SSL_get_error(ssl_, 0);
      if (err == SSL_ERROR_SSL) return errors::Fail(sslErrorText("tls error"));
      if (err == SSL_ERROR_SYSCALL) {
        if (errno == 0 || errno == ECONNRESET || errno == ENOTCONN) return size_t{0};
        return errors::Fail(errors::Errno(errno));
      }
    }
    if (err == SSL_ERROR_NONE) return got;
    if (err == SSL_ERROR_ZERO_RETURN) return size_t{0};
    if (err == SSL_ERROR_WANT_READ) {
      if (auto w = waitFor(POLLIN); !w) return tl::unexpected(w.error());
    } else if (err == SSL_ERROR_WANT_WRITE) {
      if (auto w = waitFor(POLLOUT); !w) return tl::unexpected(w.error());
    } else {
      return errors::Fail("tls read failed");
    }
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

errors::Result<std::string> Reader::ReadLine(size_t max_bytes) {
  std::string line;
  for (;;) {
    if (start_ == end_) {
      if (auto st = fill(); !st) {
        if (!line.empty() && st.error().Is(errors::Kind::kClosed))
          return errors::Fail("unexpected end of stream", errors::Kind::kClosed);
        return tl::unexpected(st.error());
      }
    }
    const char* begin = buf_.data() + start_;
    const void* nl = std::memchr(begin, '\n', end_ - start_);
    size_t take = nl ? static_cast<size_t>(static_cast<const char*>(nl) - begin) + 1 : end_ - start_;
    line.append(begin, take);
    start_ += take;
    if (line.size() > max_bytes) return errors::Fail("line too long", errors::Kind::kInvalid);
    if (nl) {
      line.pop_back();
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
  }
}

}  // namespace orvane::websocket
