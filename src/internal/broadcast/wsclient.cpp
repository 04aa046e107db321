#include "internal/broadcast/wsclient.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <cstring>
#include <deque>
#include <optional>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "loop/loop.h"

namespace orvane::broadcast {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;
using PlainWs = ws::stream<beast::tcp_stream>;
using TlsWs = ws::stream<beast::ssl_stream<beast::tcp_stream>>;

// A close frame the peer does not answer (or cannot take: it stopped
// reading) must not keep a stop waiting.
constexpr std::chrono::milliseconds kCloseGrace{1000};

std::string lowered(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

struct HostPort {
  std::string name, port;
};

errors::Result<HostPort> splitHostPort(const std::string& host, bool tls) {
  HostPort hp;
  std::string_view h = host;
  if (!h.empty() && h.front() == '[') {
    const size_t close = h.find(']');
    if (close == std::string_view::npos) return errors::Fail("bad host " + host, errors::Kind::kInvalid);
    hp.name = std::string(h.substr(1, close - 1));
    if (close + 1 < h.size() && h[close + 1] == ':') hp.port = std::string(h.substr(close + 2));
  } else if (const size_t colon = h.find(':'); colon != std::string_view::npos) {
    hp.name = std::string(h.substr(0, colon));
    hp.port = std::string(h.substr(colon + 1));
  } else {
    hp.name = host;
  }
  if (hp.port.empty()) {
    if (!tls) return errors::Fail("dial " + host + ": missing port in address", errors::Kind::kInvalid);
    hp.port = "443";
  }
  return hp;
}

bool isAddress(const std::string& name) {
  unsigned char buf[16];
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

// What the pool finds: the addresses, and for TLS the trust store loaded
// (reading the system's bundle takes milliseconds the loop should not wait).
struct Lookup {
  std::vector<tcp::endpoint> endpoints;
  std::shared_ptr<asio::ssl::context> ctx;
  std::string error;
};

std::shared_ptr<asio::ssl::context> clientContext(std::string& error) {
  try {
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    ErrorCode ec;
    ctx->set_default_verify_paths(ec);
    if (ec) {
      error = "tls: no trust store: " + lowered(ec.message());
      return nullptr;
    }
    ctx->set_verify_mode(asio::ssl::verify_peer, ec);
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    return ctx;
  } catch (const std::exception& e) {
    error = std::string("tls: no context: ") + e.what();
    return nullptr;
  }
}

Lookup lookup(const HostPort& hp, bool tls) {
  Lookup out;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(hp.name.c_str(), hp.port.c_str(), &hints, &res); rc != 0) {
    out.error = "lookup " + hp.name + ": " + gai_strerror(rc);
    return out;
  }
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_addrlen > sizeof(sockaddr_in6)) continue;
    tcp::endpoint ep;
    std::memcpy(ep.data(), ai->ai_addr, ai->ai_addrlen);
    ep.resize(ai->ai_addrlen);
    out.endpoints.push_back(ep);
  }
  freeaddrinfo(res);
  if (tls) out.ctx = clientContext(out.error);
  return out;
}

}  // namespace

struct WsClient::Impl {
  explicit Impl(loop::Loop& l) : loop(l), deadline(l.Io()), closeTimer(l.Io()) {}

  loop::Loop& loop;
  asio::steady_timer deadline;    // the opening's
  asio::steady_timer closeTimer;  // the close frame's grace
  std::shared_ptr<asio::ssl::context> ctx;
  std::unique_ptr<PlainWs> plain;
  std::unique_ptr<TlsWs> tls;
  WsTarget target;
  WsLimits limits;
  std::function<void(errors::Status)> openDone;
  Handlers handlers;
  beast::flat_buffer buffer;
  struct Out {
    std::string data;
    bool text;
    std::function<void()> written;
  };
  std::deque<Out> out;
  size_t queued = 0;
  bool open = false, closed = false, reading = false, writing = false, paused = false, started = false;

  template <class F>
  void with(F&& f) {
    if (plain) f(*plain);
    else if (tls) f(*tls);
  }

  void closeSocket() {
    with([](auto& s) { beast::get_lowest_layer(s).close(); });
  }

  void failOpen(const errors::Error& why) {
    deadline.cancel();
    closeSocket();
    closed = true;
    if (auto done = std::move(openDone)) done(tl::unexpected(why));
  }

  // The connection ended under us (not by Close).
  void end(const ErrorCode& ec) {
    if (closed) return;
    closed = true;
    closeSocket();
    auto ended = std::move(handlers.ended);
    handlers = {};
    if (ended) ended(errors::New(lowered(ec.message())), ec == ws::error::closed);
  }
};

std::shared_ptr<WsClient> WsClient::Make(loop::Loop& loop) { return std::shared_ptr<WsClient>(new WsClient(loop)); }

WsClient::WsClient(loop::Loop& loop) : impl_(std::make_unique<Impl>(loop)) {}

WsClient::~WsClient() = default;

size_t WsClient::Queued() const { return impl_->queued; }

namespace {

void readNext(const std::shared_ptr<WsClient>& self, WsClient::Impl& m) {
  if (m.closed || !m.open || !m.started || m.paused || m.reading) return;
  m.reading = true;
  m.with([&](auto& s) {
    s.async_read(m.buffer, [self, &m](ErrorCode ec, size_t) {
      m.reading = false;
      if (m.closed) return;
      if (ec) return m.end(ec);
      bool text = false;
      m.with([&](auto& s2) { text = s2.got_text(); });
      std::string data = beast::buffers_to_string(m.buffer.data());
      m.buffer.consume(m.buffer.size());
      if (m.handlers.message) m.handlers.message(std::move(data), text);
      readNext(self, m);
    });
  });
}

void writeNext(const std::shared_ptr<WsClient>& self, WsClient::Impl& m) {
  if (m.closed || !m.open || m.writing || m.out.empty()) return;
  m.writing = true;
  m.with([&](auto& s) {
    s.text(m.out.front().text);
    s.async_write(asio::buffer(m.out.front().data), [self, &m](ErrorCode ec, size_t) {
      m.writing = false;
      if (m.closed) return;
      if (ec) return m.end(ec);
      WsClient::Impl::Out done = std::move(m.out.front());
      m.out.pop_front();
      m.queued -= done.data.size();
      if (done.written) done.written();
      if (!m.closed && m.queued <= WsClient::kLowWater && m.handlers.drained) m.handlers.drained();
      writeNext(self, m);
    });
  });
}

}  // namespace

namespace {

// The steps of Open after the lookup, each the handler of the one before.
struct Opening {
  static void connect(std::shared_ptr<WsClient> self, WsClient::Impl& m, const std::string& name,
                      std::vector<tcp::endpoint> endpoints) {
    if (m.target.tls) {
      m.tls = std::make_unique<TlsWs>(m.loop.Io(), *m.ctx);
      SSL* ssl = m.tls->next_layer().native_handle();
      X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      const bool address = isAddress(name);
      int ok = address ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) : SSL_set1_host(ssl, name.c_str());
      if (!address && ok == 1) ok = static_cast<int>(SSL_set_tlsext_host_name(ssl, name.c_str()));
      if (ok != 1) return m.failOpen(errors::New("tls: bad server name " + name, errors::Kind::kInvalid));
    } else {
      m.plain = std::make_unique<PlainWs>(m.loop.Io());
    }
    m.with([&](auto& s) {
      beast::get_lowest_layer(s).async_connect(endpoints, [self, &m, name](ErrorCode ec, const tcp::endpoint&) {
        if (m.closed) return;
        if (ec) return m.failOpen(errors::New("dial " + m.target.host + ": " + lowered(ec.message()),
                                              errors::Kind::kUnavailable));
        ErrorCode ignored;
        // Every message is one write already; Nagle would only hold output back.
        m.with([&](auto& s2) { beast::get_lowest_layer(s2).socket().set_option(tcp::no_delay(true), ignored); });
        if (m.tls) return secure(self, m, name);
        upgrade(self, m);
      });
    });
  }

  static void secure(std::shared_ptr<WsClient> self, WsClient::Impl& m, const std::string& name) {
    m.tls->next_layer().async_handshake(asio::ssl::stream_base::client, [self, &m, name](ErrorCode ec) {
      if (m.closed) return;
      if (ec) {
        const long verify = SSL_get_verify_result(m.tls->next_layer().native_handle());
        std::string why = verify != X509_V_OK
                              ? std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify)
                              : lowered(ec.message());
        return m.failOpen(errors::New("tls handshake with " + name + ": " + why, errors::Kind::kUnavailable));
      }
      upgrade(self, m);
    });
  }

  static void upgrade(std::shared_ptr<WsClient> self, WsClient::Impl& m) {
    m.with([&](auto& s) {
      s.set_option(ws::stream_base::decorator(
          [proto = m.target.subprotocol, bearer = m.target.bearer](ws::request_type& req) {
            if (!proto.empty()) req.set(beast::http::field::sec_websocket_protocol, proto);
            // In a header, never in the URL, where proxies and logs keep it.
            if (!bearer.empty()) req.set(beast::http::field::authorization, "Bearer " + bearer);
          }));
      s.read_message_max(m.limits.maxMessageBytes);
      s.auto_fragment(false);
      s.async_handshake(m.target.host, m.target.path, [self, &m](ErrorCode ec) {
        if (m.closed) return;
        if (ec) return m.failOpen(errors::New("ws handshake: " + lowered(ec.message()), errors::Kind::kUnavailable));
        opened(self, m);
      });
    });
  }

  static void opened(const std::shared_ptr<WsClient>& self, WsClient::Impl& m) {
    m.deadline.cancel();
    m.open = true;
    m.with([&](auto& s) {
      ws::stream_base::timeout t{};
      t.handshake_timeout = m.limits.handshake;
      const bool idle = m.limits.idle.count() > 0;
      t.idle_timeout = idle ? std::chrono::steady_clock::duration(m.limits.idle) : ws::stream_base::none();
      t.keep_alive_pings = idle;
      s.set_option(t);
    });
    if (auto done = std::move(m.openDone)) done({});
    writeNext(self, m);  // what was queued while it opened
  }
};

}  // namespace

void WsClient::Open(WsTarget target, WsLimits limits, std::function<void(errors::Status)> done) {
  Impl& m = *impl_;
  m.target = std::move(target);
  m.limits = limits;
  m.openDone = std::move(done);
  auto self = shared_from_this();
  auto hp = splitHostPort(m.target.host, m.target.tls);
  if (!hp) {
    m.loop.Post([self, err = hp.error()] { self->impl_->failOpen(err); });
    return;
  }
  m.deadline.expires_after(limits.handshake);
  m.deadline.async_wait([self, host = m.target.host](ErrorCode ec) {
    Impl& m = *self->impl_;
    if (ec || m.closed || m.open) return;
    m.failOpen(errors::New("connect to " + host + ": timed out", errors::Kind::kTimeout));
  });
  m.loop.Compute([hp = *hp, tls = m.target.tls] { return lookup(hp, tls); },
                 [self, name = hp->name](Lookup found) {
                   Impl& m = *self->impl_;
                   if (m.closed) return;
                   if (!found.error.empty())
                     return m.failOpen(errors::New(found.error, errors::Kind::kUnavailable));
                   m.ctx = std::move(found.ctx);
                   Opening::connect(self, m, name, std::move(found.endpoints));
                 });
}

void WsClient::Start(Handlers handlers) {
  impl_->handlers = std::move(handlers);
  impl_->started = true;
  readNext(shared_from_this(), *impl_);
}

void WsClient::PauseReading(bool paused) {
  impl_->paused = paused;
  if (!paused) readNext(shared_from_this(), *impl_);
}

void WsClient::Send(std::string data, bool text, std::function<void()> written) {
  Impl& m = *impl_;
  if (m.closed) return;
  m.queued += data.size();
  m.out.push_back({std::move(data), text, std::move(written)});
  writeNext(shared_from_this(), m);
}

void WsClient::Close() {
  Impl& m = *impl_;
  if (m.closed) return;
  m.closed = true;
  m.handlers = {};
  m.openDone = nullptr;
  m.deadline.cancel();
  if (!m.open) return m.closeSocket();
  auto self = shared_from_this();
  m.closeTimer.expires_after(std::min<std::chrono::milliseconds>(kCloseGrace, m.limits.handshake));
  m.closeTimer.async_wait([self](ErrorCode ec) {
    if (!ec) self->impl_->closeSocket();
  });
  m.with([&](auto& s) {
    s.async_close(ws::close_code::normal, [self](ErrorCode) {
      self->impl_->closeTimer.cancel();
      self->impl_->closeSocket();
    });
  });
}

}  // namespace orvane::broadcast
