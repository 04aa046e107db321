/*
 * Opens a client WebSocket connection: it looks up the host, dials it, sets up TLS where wanted,
 * sends the upgrade request and reads the reply up to its blank line. handshake runs these steps
 * in order under one deadline, fixed at the start, so a slow step leaves less time for the next.
 * The socket is non-blocking while connecting and during the TLS handshake, with pollUntil doing
 * the waiting. Ownership moves along with it: helpers release what they made when they fail, and
 * once the Conn is built it owns the descriptor.
 */
#include "websocket/handshake.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace orvane::websocket {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxReplyLineBytes = 8192;
// readReply accepts 100 header lines and the blank line after them; a further header fails the
// reply.
constexpr int kMaxReplyHeaders = 100;

// The same test as the tool's local-host rule: local servers speak plain TCP.
bool isLocalHost(std::string_view host) {
  return host.rfind("localhost", 0) == 0 || host.rfind("127.0.0.1", 0) == 0;
}

struct HostPort {
  std::string name;  // without brackets
  std::string port;  // empty when none was given
};

// "[::1]:8080" gives the name "::1" and the port "8080"; "example.com" gives an empty port. An
// IPv6 address needs its brackets, because without them the text is split at the first colon.
HostPort splitHostPort(std::string_view host) {
  HostPort hp;
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close != std::string_view::npos) {
      hp.name = std::string(host.substr(1, close - 1));
      if (close + 1 < host.size() && host[close + 1] == ':') hp.port = std::string(host.substr(close + 2));
      return hp;
    }
  }
  size_t colon = host.find(':');
  if (colon == std::string_view::npos) {
    hp.name = std::string(host);
  } else {
    hp.name = std::string(host.substr(0, colon));
    hp.port = std::string(host.substr(colon + 1));
  }
  return hp;
}

int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // The count was cut down to whole milliseconds, so one is added to keep poll from waking early:
  // 2.7 ms left becomes 3. Less than one millisecond left counts as expired.
  return left <= 0 ? 0 : static_cast<int>(left) + 1;
}

errors::Status pollUntil(int fd, short events, Clock::time_point deadline) {
  pollfd p{fd, events, 0};
  for (;;) {
    // Worked out anew on each pass, so signals that interrupt poll cannot stretch the wait past
    // the deadline.
    int left = msLeft(deadline);
    if (left == 0) return errors::Fail("timed out", errors::Kind::kTimeout);
    int r = ::poll(&p, 1, left);
    // An error or hang-up on the socket also counts as ready; the caller learns of it from its
    // next call on the socket.
    if (r > 0) return {};
    if (r == 0) return errors::Fail("timed out", errors::Kind::kTimeout);
    if (errno != EINTR) return errors::Fail(errors::Errno(errno));
  }
}

// getaddrinfo cannot be interrupted, and a stalled name server would hold
// the dial past its deadline: the lookup runs on its own thread, and on a
// timeout that thread is left to finish alone and free its own result.
struct Lookup {
  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  bool finished = false;
  // Set by the waiter when it gives up. From then on the lookup thread owns its result and must
  // free it.
  bool abandoned = false;
  int rc = 0;
  // Passes to the waiter once finished is set; dialTCP frees it.
  addrinfo* res = nullptr;
};

errors::Result<addrinfo*> resolve(const HostPort& hp, Clock::time_point deadline) {
  // Shared by both sides, so it lives until the later of the two is done with it.
  auto lk = std::make_shared<Lookup>();
  // name and port are copied because the caller's HostPort may be gone while the lookup still
  // runs.
  std::thread([lk, name = hp.name, port = hp.port] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    // Runs before the lock is taken; holding mu here would keep the waiter from returning at its
    // deadline.
    int rc = getaddrinfo(name.c_str(), port.c_str(), &hints, &res);
    std::lock_guard<std::mutex> g(lk->mu);
    if (lk->abandoned) {
      if (rc == 0) freeaddrinfo(res);
      return;
    }
    lk->rc = rc;
    lk->res = res;
    lk->finished = true;
    lk->cv.notify_one();
  }).detach();
  std::unique_lock<std::mutex> g(lk->mu);
  // finished is checked once more at the deadline with mu held, so a result arriving just in time
  // is used, and the two flags can't both be set.
  if (!lk->cv.wait_until(g, deadline, [&] { return lk->finished; })) {
    lk->abandoned = true;
    return errors::Fail("lookup " + hp.name + ": timed out", errors::Kind::kTimeout);
  }
  if (lk->rc != 0)
    return errors::Fail(std::string("lookup ") + hp.name + ": " + gai_strerror(lk->rc), errors::Kind::kUnavailable);
  return lk->res;
}

// Tries every address the resolver gives (localhost may be ::1 first while the
// server listens on 127.0.0.1 only) and returns a connected, non-blocking socket.
errors::Result<int> dialTCP(const HostPort& hp, Clock::time_point deadline) {
  auto looked = resolve(hp, deadline);
  if (!looked) return tl::unexpected(looked.error());
  addrinfo* res = *looked;
  // Reported if the address list turns out empty; otherwise each failed attempt replaces it.
  errors::Error last = errors::New("no address", errors::Kind::kUnavailable);
  int fd = -1;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (fd < 0) {
      last = errors::New(errors::Errno(errno), errors::Kind::kUnavailable);
      continue;
    }
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    // Makes connect return at once with EINPROGRESS, so the wait can be bounded by the deadline.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    int err = 0;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        if (auto st = pollUntil(fd, POLLOUT, deadline); !st) {
          last = st.error();
          ::close(fd);
          fd = -1;
          // The deadline is shared by all addresses, so none of the remaining ones would have time
          // left.
          if (last.Is(errors::Kind::kTimeout)) break;
          continue;
        }
        socklen_t len = sizeof err;
        // Being writable says just that the attempt is over. SO_ERROR tells how it ended and
        // replaces EINPROGRESS in err, with 0 meaning connected.
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      }
    }
    if (err == 0) break;
    last = errors::New(errors::Errno(err), errors::Kind::kUnavailable);
    ::close(fd);
    fd = -1;
  }
  // Freed after the loop, as the attempts read their addresses from this list; success and failure
  // both pass here.
  freeaddrinfo(res);
  if (fd < 0) return errors::Fail("dial " + hp.name + ":" + hp.port, last);
  int one = 1;
  // Every frame is one write already; Nagle would only hold back terminal output.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

SSL_CTX* clientContext() {
  // Built once, on first use, and shared by later connections; C++ makes this initialisation
  // thread-safe. A null from a failed creation is kept too, and startTLS reports it.
  static SSL_CTX* ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    if (!c) return c;
    SSL_CTX_set_default_verify_paths(c);
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
#ifdef SSL_OP_IGNORE_UNEXPECTED_EOF
    // A peer that drops TCP without close_notify ends the stream; the frame
    // layer notices a frame cut short on its own.
    SSL_CTX_set_options(c, SSL_OP_IGNORE_UNEXPECTED_EOF);
#endif
    // SSL_write may then stop after part of the data, and a retry may pass the same bytes from a
    // different address.
    SSL_CTX_set_mode(c, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    return c;
  }();
  return ctx;
}

std::string tlsFailure(SSL* ssl) {
  // Asked first because a rejected certificate says more than the general error in OpenSSL's
  // queue.
  long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK)
    return std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify);
  return sslErrorText("connection closed during tls handshake");
}

// Wraps a connected non-blocking socket in TLS, checking the certificate chain
// against the system's roots and its name against the host (or IP address).
errors::Result<SSL*> startTLS(int fd, const std::string& name, Clock::time_point deadline) {
  SSL_CTX* ctx = clientContext();
  if (!ctx) return errors::Fail("tls: no context");
  SSL* ssl = SSL_new(ctx);
  if (!ssl) return errors::Fail("tls: out of memory");
  unsigned char ip[16];
  // The parsed bytes are not used; this just tells an address from a name, as the two are checked
  // against different certificate fields.
  bool is_ip = inet_pton(AF_INET, name.c_str(), ip) == 1 || inet_pton(AF_INET6, name.c_str(), ip) == 1;
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  int ok = is_ip ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) : SSL_set1_host(ssl, name.c_str());
  // Server name indication carries host names, not IP addresses, so it is skipped for the latter.
  if (!is_ip && ok == 1) ok = SSL_set_tlsext_host_name(ssl, name.c_str());
  if (ok != 1 || SSL_set_fd(ssl, fd) != 1) {
    SSL_free(ssl);
    return errors::Fail("tls: bad server name " + name);
  }
  for (;;) {
    // SSL_get_error also looks at this thread's error queue, so an old entry could make a plain
    // "want read" look like a failure.
    ERR_clear_error();
    int r = SSL_connect(ssl);
    if (r == 1) return ssl;
    int err = SSL_get_error(ssl, r);
    errors::Status st;
    // OpenSSL may need to read or write at any point of the handshake, so the wait follows what it
    // asks for and SSL_connect is then called again.
    if (err == SSL_ERROR_WANT_READ) {
      st = pollUntil(fd, POLLIN, deadline);
    } else if (err == SSL_ERROR_WANT_WRITE) {
      st = pollUntil(fd, POLLOUT, deadline);
    } else {
      // The text has to be fetched before SSL_free, since it comes partly from ssl. The descriptor
      // stays open on failure and is closed by handshake.
      std::string why = tlsFailure(ssl);
      SSL_free(ssl);
      return errors::Fail("tls handshake with " + name + ": " + why);
    }
    if (!st) {
      SSL_free(ssl);
      return errors::Fail("tls handshake with " + name, st.error());
    }
  }
}

bool hasControlChars(std::string_view s) {
  // The unsigned type matters: as signed chars, bytes from 0x80 up would be negative and count as
  // control characters.
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

std::string newKey() {
  unsigned char raw[16];
  // An empty string signals failure, which handshake checks for. Otherwise 16 bytes give 24
  // characters ending in "==".
  if (RAND_bytes(raw, sizeof raw) != 1) return {};
  return base64(raw, sizeof raw);
}

// Reads the status line and headers of the reply; returns the status code.
errors::Result<int> readReply(Reader& reader) {
  auto status_line = reader.ReadLine(kMaxReplyLineBytes);
  if (!status_line) return tl::unexpected(status_line.error());
  // "HTTP/1.1 101 Switching Protocols"
  const std::string& s = *status_line;
  size_t sp = s.find(' ');
  // In the example sp is 8, so the digits sit at 9 to 11. The size test guarantees that all three
  // exist before the loop reads them.
  if (s.rfind("HTTP/", 0) != 0 || sp == std::string::npos || s.size() < sp + 4)
    return errors::Fail("malformed status line", errors::Kind::kInvalid);
  int code = 0;
  for (size_t i = sp + 1; i < sp + 4; ++i) {
    if (s[i] < '0' || s[i] > '9') return errors::Fail("malformed status line", errors::Kind::kInvalid);
    code = code * 10 + (s[i] - '0');
  }
  // Rejects a fourth digit, as in "1010", yet lets a line end right after the code without a
  // reason phrase.
  if (s.size() > sp + 4 && s[sp + 4] != ' ') return errors::Fail("malformed status line", errors::Kind::kInvalid);
  for (int i = 0;; ++i) {
    if (i > kMaxReplyHeaders) return errors::Fail("too many headers", errors::Kind::kInvalid);
    auto line = reader.ReadLine(kMaxReplyLineBytes);
    if (!line) return tl::unexpected(line.error());
    if (line->empty()) break;
    if (line->find(':') == std::string::npos) return errors::Fail("malformed header line", errors::Kind::kInvalid);
  }
  return code;
}

}  // namespace

errors::Result<Connection> handshake(std::string_view host, std::string_view path, std::string_view protocol,
                                     bool allow_tls, std::chrono::milliseconds timeout, size_t reader_bytes) {
  // The values go into the request verbatim; a line break would let them
  // write headers of their own.
  if (hasControlChars(host) || hasControlChars(path) || hasControlChars(protocol))
    return errors::Fail("ws handshake: control character in request", errors::Kind::kInvalid);
  auto deadline = Clock::now() + timeout;
  bool tls = allow_tls && !isLocalHost(host);
  HostPort hp = splitHostPort(host);
  if (hp.port.empty()) {
    if (!tls) return errors::Fail("dial " + std::string(host) + ": missing port in address", errors::Kind::kInvalid);
    // The default port applies to TLS alone, and the Host header below still carries the host as
    // the caller gave it.
    hp.port = "443";
  }
  auto fd = dialTCP(hp, deadline);
  if (!fd) return tl::unexpected(fd.error());
  SSL* ssl = nullptr;
  if (tls) {
    auto s = startTLS(*fd, hp.name, deadline);
    // startTLS has already freed its SSL object here, but no Conn owns the descriptor yet, so it
    // is closed by hand.
    if (!s) {
      ::close(*fd);
      return tl::unexpected(s.error());
    }
    ssl = *s;
  } else {
    // dialTCP returns a non-blocking socket, while a plain connection does blocking reads and
    // writes. The TLS one stays non-blocking.
    fcntl(*fd, F_SETFL, fcntl(*fd, F_GETFL) & ~O_NONBLOCK);
  }
  auto conn = std::make_shared<Conn>(*fd, true, ssl, true);
  // The same deadline now bounds sending the request and reading the reply.
  conn->SetDeadline(deadline);

  std::string key = newKey();
  if (key.empty()) return errors::Fail("ws handshake failed: random source failed");
  std::string req;
  req.reserve(256 + path.size());
  req.append("GET ").append(path).append(" HTTP/1.1\r\n");
  req.append("Host: ").append(host).append("\r\n");
  req.append("Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n");
  req.append("Sec-WebSocket-Key: ").append(key).append("\r\n");
  if (!protocol.empty()) req.append("Sec-WebSocket-Protocol: ").append(protocol).append("\r\n");
  req.append("\r\n");
  if (auto st = conn->WriteAll(req); !st) {
    conn->Close();
    return errors::Fail("ws handshake failed", st.error());
  }
  auto reader = std::make_shared<Reader>(conn, std::string_view{}, reader_bytes);
  auto status = readReply(*reader);
  if (!status) {
    conn->Close();
    return errors::Fail("ws handshake failed", status.error());
  }
  if (*status != 101) {
    conn->Close();
    return errors::Fail("ws handshake: status " + std::to_string(*status));
  }
  // Without this, reads and writes on the open connection would start to time out once the
  // handshake's limit had passed.
  conn->SetDeadline(std::nullopt);
  // The reader goes out with the connection because it may already hold frames that arrived right
  // behind the reply.
  return Connection{conn, reader};
}

errors::Result<Connection> ConnectWithProtocol(std::string_view host, std::string_view path,
                                               std::string_view protocol) {
  return handshake(host, path, protocol, true, kHandshakeTimeout, kReaderBufferBytes);
}

errors::Result<ConnPtr> Connect(std::string_view host, std::string_view path) {
  // The caller reads through a reader of its own, so the reply is read a byte
  // at a time: a frame the server sends right behind it must stay unread.
  auto c = handshake(host, path, "", false, kHandshakeTimeout, 1);
  if (!c) return tl::unexpected(c.error());
  return c->conn;
}

std::string sslErrorText(const char* none) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return none;
  char buf[256];
  // Cuts the text to fit buf and ends it with a null byte.
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

}  // namespace orvane::websocket
