// The network side of `orvane serve`, on Boost.Beast over one Asio event
// loop: one thread runs every connection, the App's state and the hub, so none
// of them needs a lock; only the store's writer thread works beside it.
//
// Connections start as HTTP sessions (keep-alive, header then body, each
// with its own size limit). An upgrade turns the socket into a WebSocket
// session in one of three roles: the relay publishing a pane, a viewer
// following one, or a chat member. Every WebSocket session has its own queue
// of outgoing messages and writes one at a time; a viewer's queue is bounded
// in bytes and, when a viewer falls behind, dropped and replaced by the
// pane's current screen, so a slow viewer costs the others nothing.
#include <signal.h>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <array>
#include <chrono>
#include <cstdio>
#include <deque>
#include <optional>
#include <unordered_map>

#include "internal/serve/app.h"
#include "internal/serve/serve.h"
#include "internal/util/util.h"
#include "jsonutil/jsonutil.h"
#include "lazyload/lazyload.h"

namespace orvane::serve {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kRequestTimeout = 30s;     // a request's header and body, and an idle keep-alive
constexpr auto kStalledViewer = 30s;      // a viewer whose write takes longer is dropped
constexpr auto kPersistEvery = 1s;        // screens written to the store
constexpr auto kShutdownGrace = 2s;
constexpr auto kLinger = 2s;              // reading what a refused client still sends       // for close frames on SIGINT/SIGTERM
constexpr size_t kMaxHeaderBytes = 16 << 10;
constexpr size_t kMaxBodyBytes = 1 << 20;
constexpr size_t kMaxSyncBodyBytes = 64 << 20;  // 200 transcript lines may carry images
constexpr size_t kMaxPublisherFrame = 1 << 20;
constexpr size_t kMaxViewerFrame = kMaxKeyboardBytes;
constexpr size_t kMaxChatFrame = 16 << 10;
constexpr size_t kViewerQueueBytes = 1 << 20;
constexpr int kViewerSocketBuffer = 256 << 10;
constexpr size_t kPublisherQueueBytes = 1 << 20;
constexpr size_t kChatQueueBytes = 1 << 20;
constexpr size_t kMaxConnections = 20000;
// Output queued for a viewer while its last write was under way goes out as
// one frame of at most this much, gathered from the shared buffers by one
// system call: a viewer that fell a little behind catches up in fewer writes.
constexpr size_t kMaxJoinedBytes = 256 << 10;
constexpr size_t kMaxJoinedMessages = 64;
// While a publisher has more output waiting to be read, its viewers' writes
// wait for it (up to a joined frame's worth, or this long): a busy pane then
// costs each viewer one large write per run instead of one per frame, for
// the server's system calls and for the viewer's reading alike. An idle
// pane's output still goes out as soon as it is read.
constexpr auto kMaxWriteDelay = 5ms;
// A pane printing more than kFloodBytes within kFrame (over 8 MB/s, far
// faster than anyone reads) reaches a viewer as the screen it made, once a
// frame, instead of as the bytes: a screen is a few kilobytes however much
// scrolled through it, so a flood costs each viewer, and the server sending
// to fifty of them, what a screen costs rather than what the pane printed.
// What the viewer sees is the same; its scrollback misses the lines the flood
// pushed through, as after any resynchronisation. The bytes come back with
// the first frame that has less output than that.
constexpr auto kFrame = 20ms;
constexpr size_t kFloodBytes = 128 << 10;

class Session;
class WsSession;

struct Server {
  Server(Hub& h, App& a) : hub(h), app(a) {}
  Hub& hub;
  App& app;
  net::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  net::steady_timer persist{ioc};
  // Every open connection, so a shutdown can close them.
  std::unordered_map<uint64_t, std::weak_ptr<Session>> sessions;
  uint64_t next_id = 0;
  bool stopping = false;
  // Set while a publisher's frame is handed out and more of its output is
  // waiting: viewers given output then wait in deferred for the next flush.
  bool defer_writes = false;
  std::vector<std::weak_ptr<WsSession>> deferred;
  std::chrono::steady_clock::time_point deferred_since;
  // Ends the wait even when no read of the publisher comes (the rest of its
  // next frame held up on the way).
  net::steady_timer flush_timer{ioc};
  // Viewers given screens instead of a flood, all on one clock so that the
  // ones watching the same pane share one drawing of it per frame.
  std::vector<std::weak_ptr<WsSession>> framed;
  net::steady_timer frame_timer{ioc};
};

void flushDeferred(Server& srv);
void sendFrames(Server& srv);

std::string percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
      };
      int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i] == '+' ? ' ' : s[i];
  }
  return out;
}

void splitTarget(std::string_view target, std::string& path, std::map<std::string, std::string>& query) {
  auto q = target.find('?');
  path = std::string(target.substr(0, q));
  if (q == std::string_view::npos) return;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    auto eq = pair.find('=');
    std::string key = percentDecode(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? "" : percentDecode(pair.substr(eq + 1));
    query.emplace(std::move(key), std::move(value));
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
}

bool loopbackPeer(const tcp::socket& socket) {
  beast::error_code ec;
  auto ep = socket.remote_endpoint(ec);
  return !ec && IsLoopbackPeer(ep.address().to_string(ec));
}

// --- sessions ---

class Session {
 public:
  virtual ~Session() = default;
  virtual void Shutdown() = 0;
};

enum class Role { kPublisher, kViewer, kChat };

class WsSession final : public Session, public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(Server& srv, tcp::socket socket, Role role, std::string stream, std::string pane)
      : srv_(srv), ws_(std::move(socket)), role_(role), stream_(std::move(stream)), pane_(std::move(pane)) {}

  ~WsSession() override {
    for (auto id : subs_) srv_.hub.Unsubscribe(id);
  }

  void Start(http::request<http::string_body> req) {
    beast::get_lowest_layer(ws_).expires_never();
    auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
    // orvane's chat client reads only and never answers pings; dead chat
    // peers show when a write to them fails.
    if (role_ == Role::kChat) timeouts.idle_timeout = websocket::stream_base::none();
    ws_.set_option(timeouts);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "orvane"); }));
    // Beast splits an outgoing message into frames of its write buffer's size
    // (4 KiB) and writes each on its own; a run of joined output then costs a
    // viewer dozens of writes instead of one gathered write.
    ws_.auto_fragment(false);
    ws_.read_message_max(role_ == Role::kPublisher ? kMaxPublisherFrame
                         : role_ == Role::kViewer  ? kMaxViewerFrame
                                                   : kMaxChatFrame);
    ws_.async_accept(req, [self = shared_from_this()](beast::error_code ec) { self->onAccept(ec); });
  }

  void Shutdown() override {
    if (closed_) return;
    if (!writing_) {
      writing_ = true;
      ws_.async_close(websocket::close_code::going_away, [self = shared_from_this()](beast::error_code) {
        self->hardClose();
      });
    } else {
      hardClose();
    }
  }

  void Enqueue(const Message& m) {
    if (closed_ || !m.data) return;
    const size_t limit = role_ == Role::kViewer      ? kViewerQueueBytes
                         : role_ == Role::kPublisher ? kPublisherQueueBytes
                                                     : kChatQueueBytes;
    if (queued_bytes_ + m.data->size() > limit) {
      if (role_ == Role::kPublisher) return;  // keyboard input nobody takes is dropped
      if (role_ == Role::kChat || std::chrono::steady_clock::now() - write_started_ > kStalledViewer) {
        hardClose();
        return;
      }
      resync();
      return;
    }
    push(m);
  }

 private:
  void push(const Message& m) {
    if (m.output && role_ == Role::kViewer && flooded(m.data->size())) return;
    out_.push_back(m);
    queued_bytes_ += m.data->size();
    if (writing_) return;
    if (m.output && srv_.defer_writes && queued_bytes_ < kMaxJoinedBytes) {
      if (deferred_) return;
      deferred_ = true;
      if (srv_.deferred.empty()) {
        srv_.deferred_since = std::chrono::steady_clock::now();
        srv_.flush_timer.expires_after(kMaxWriteDelay);
        srv_.flush_timer.async_wait([&srv = srv_](beast::error_code ec) {
          if (!ec) flushDeferred(srv);
        });
      }
      srv_.deferred.push_back(weak_from_this());
      return;
    }
    write();
  }

 public:
  // The end of a deferred wait (see kMaxWriteDelay).
  void Flush() {
    deferred_ = false;
    if (!writing_) write();
  }

 private:

  // The viewer fell behind: what it has not been sent yet is replaced by the
  // current screen, which already includes every byte dropped.
  void resync() {
    for (const auto& m : out_) queued_bytes_ -= m.data->size();
    out_.clear();
    for (const auto& m : srv_.app.ViewerScreen(stream_, pane_)) push(m);
  }

  // Counts output of size bytes against the current frame (see kFloodBytes);
  // true when the viewer takes screens for now and the bytes are not to be
  // queued. The first output past the limit drops what output waits unsent,
  // which the next screen includes.
  bool flooded(size_t size) {
    if (framed_) {
      frame_bytes_ += size;
      return true;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now - frame_start_ >= kFrame) {
      frame_start_ = now;
      frame_bytes_ = 0;
    }
    frame_bytes_ += size;
    if (frame_bytes_ < kFloodBytes) return false;
    std::erase_if(out_, [&](const Message& m) {
      if (m.output) queued_bytes_ -= m.data->size();
      return m.output;
    });
    framed_ = true;
    frame_bytes_ = 0;
    if (srv_.framed.empty()) {
      srv_.frame_timer.expires_after(kFrame);
      srv_.frame_timer.async_wait([&srv = srv_](beast::error_code ec) {
        if (!ec) sendFrames(srv);
      });
    }
    srv_.framed.push_back(weak_from_this());
    return true;
  }

 public:
  // The frame clock's tick for a viewer taking screens: the screen as it is
  // now, and the bytes again when the last frame's output was below the
  // limit. False when the viewer stays on screens.
  bool Frame() {
    if (closed_) return true;
    const bool calm = frame_bytes_ < kFloodBytes;
    framed_ = !calm;
    frame_bytes_ = 0;
    frame_start_ = std::chrono::steady_clock::now();
    for (const auto& m : srv_.app.ViewerScreen(stream_, pane_)) push(m);
    return calm;
  }

 private:

  void onAccept(beast::error_code ec) {
    if (ec || srv_.stopping) return hardClose();
    id_ = ++srv_.next_id;
    srv_.sessions.emplace(id_, shared_from_this());
    registered_ = true;
    std::weak_ptr<WsSession> weak = weak_from_this();
    Sink sink = [weak](const Message& m) {
      if (auto s = weak.lock()) s->Enqueue(m);
    };
    switch (role_) {
      case Role::kPublisher:
        subs_.push_back(srv_.hub.Subscribe(KeysTopic(stream_, pane_), sink));
        srv_.app.PublisherJoined(stream_, pane_);
        break;
      case Role::kViewer: {
        // What the kernel holds for a viewer that stopped reading stays
        // small; the rest is the bounded queue's business.
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().set_option(net::socket_base::send_buffer_size(kViewerSocketBuffer),
                                                         ignored);
        subs_.push_back(srv_.hub.Subscribe(StreamTopic(stream_), sink));
        subs_.push_back(srv_.hub.Subscribe(PaneTopic(stream_, pane_), sink));
        for (const auto& m : srv_.app.ViewerWelcome(stream_, pane_)) push(m);
        srv_.app.ViewersChanged(stream_);
        break;
      }
      case Role::kChat:
        break;  // joins with its first frame
    }
    read();
  }

  void read() {
    ws_.async_read(in_, [self = shared_from_this()](beast::error_code ec, size_t) { self->onRead(ec); });
  }

  void onRead(beast::error_code ec) {
    if (ec) return hardClose();
    std::string data = beast::buffers_to_string(in_.data());
    in_.consume(in_.size());
    const bool text = ws_.got_text();
    switch (role_) {
      case Role::kPublisher: {
        beast::error_code ignored;
        const bool more = beast::get_lowest_layer(ws_).socket().available(ignored) > 0;
        srv_.defer_writes = more && (srv_.deferred.empty() ||
                                     std::chrono::steady_clock::now() - srv_.deferred_since < kMaxWriteDelay);
        if (text) srv_.app.PublisherText(stream_, pane_, data);
        else srv_.app.PublisherBinary(stream_, pane_, data);
        if (!srv_.defer_writes) flushDeferred(srv_);
        srv_.defer_writes = false;
        break;
      }
      case Role::kViewer:
        if (text) srv_.app.ViewerText(stream_, pane_, data);
        break;
      case Role::kChat:
        if (!chatFrame(data)) return hardClose();
        break;
    }
    if (!closed_) read();
  }

  // False when the member must go.
  bool chatFrame(const std::string& data) {
    ChatRequest req = ReadChatFrame(data, !stream_.empty());
    switch (req.kind) {
      case ChatRequest::kNone:
        break;
      case ChatRequest::kBadJoin:
        Enqueue(TextMessage(R"({"message":"the first message must be a join with a valid streamId","type":"error"})"));
        break;  // the member may still join
      case ChatRequest::kJoin: {
        stream_ = std::move(req.stream);
        username_ = std::move(req.username);
        std::weak_ptr<WsSession> weak = weak_from_this();
        subs_.push_back(srv_.hub.Subscribe(ChatTopic(stream_), [weak](const Message& m) {
          if (auto s = weak.lock()) s->Enqueue(m);
        }));
        for (const auto& m : srv_.app.ChatWelcome(stream_)) push(m);
        break;
      }
      case ChatRequest::kLine:
        if (auto st = srv_.app.ChatLine(stream_, username_, req.text); !st)
          Enqueue(TextMessage(jsonutil::Compact(jsonutil::json{{"type", "error"}, {"message", st.error().message}})));
        break;
    }
    return true;
  }

  // Sends the next message, or the run of output messages at the queue's
  // front as one frame; they stay in flight_ (keeping their shared buffers
  // alive) until the write ends.
  void write() {
    if (out_.empty() || closed_) return;
    writing_ = true;
    write_started_ = std::chrono::steady_clock::now();
    size_t bytes = 0;
    do {
      bytes += out_.front().data->size();
      flight_.push_back(std::move(out_.front()));
      out_.pop_front();
    } while (flight_.front().output && !out_.empty() && out_.front().output &&
             flight_.size() < kMaxJoinedMessages && bytes + out_.front().data->size() <= kMaxJoinedBytes);
    buffers_.clear();
    for (const auto& m : flight_) buffers_.emplace_back(m.data->data(), m.data->size());
    ws_.binary(flight_.front().binary);
    ws_.async_write(buffers_, [self = shared_from_this()](beast::error_code ec, size_t) { self->onWrite(ec); });
  }

  void onWrite(beast::error_code ec) {
    writing_ = false;
    if (!closed_)  // a close has already emptied the count
      for (const auto& m : flight_) queued_bytes_ -= m.data->size();
    flight_.clear();
    if (ec) return hardClose();
    write();
  }

  // Ends the connection and leaves the hub, telling the others once.
  void hardClose() {
    if (closed_) return;
    closed_ = true;
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
    out_.clear();  // flight_ stays until its write ends
    queued_bytes_ = 0;
    for (auto id : subs_) srv_.hub.Unsubscribe(id);
    subs_.clear();
    if (!registered_) return;
    srv_.sessions.erase(id_);
    if (role_ == Role::kPublisher) {
      flushDeferred(srv_);  // what it published before it went
      srv_.app.PublisherLeft(stream_, pane_);
    }
    if (role_ == Role::kViewer) srv_.app.ViewersChanged(stream_);
    if (srv_.stopping && srv_.sessions.empty()) srv_.ioc.stop();
  }

  Server& srv_;
  websocket::stream<beast::tcp_stream> ws_;
  Role role_;
  std::string stream_;
  std::string pane_;
  std::string username_;
  beast::flat_buffer in_;
  std::deque<Message> out_;      // waiting
  std::vector<Message> flight_;  // being written while writing_
  std::vector<net::const_buffer> buffers_;
  size_t queued_bytes_ = 0;     // out_ and flight_
  bool writing_ = false;
  bool closed_ = false;
  bool registered_ = false;
  bool deferred_ = false;  // in srv_.deferred
  bool framed_ = false;    // in srv_.framed: takes screens instead of output
  std::chrono::steady_clock::time_point frame_start_;
  size_t frame_bytes_ = 0;  // output in the frame since frame_start_
  uint64_t id_ = 0;
  std::chrono::steady_clock::time_point write_started_ = std::chrono::steady_clock::now();
  std::vector<SubscriptionID> subs_;
};

void flushDeferred(Server& srv) {
  std::vector<std::weak_ptr<WsSession>> due;
  due.swap(srv.deferred);
  for (auto& weak : due)
    if (auto s = weak.lock()) s->Flush();
}

void sendFrames(Server& srv) {
  std::erase_if(srv.framed, [](const std::weak_ptr<WsSession>& weak) {
    auto s = weak.lock();
    return !s || s->Frame();
  });
  if (srv.framed.empty()) return;
  srv.frame_timer.expires_after(kFrame);
  srv.frame_timer.async_wait([&srv](beast::error_code ec) {
    if (!ec) sendFrames(srv);
  });
}

class HttpSession final : public Session, public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(Server& srv, tcp::socket socket) : srv_(srv), stream_(std::move(socket)) {}

  void Run() {
    id_ = ++srv_.next_id;
    srv_.sessions.emplace(id_, shared_from_this());
    loopback_ = loopbackPeer(stream_.socket());
    readHeader();
  }

  void Shutdown() override { close(); }

 private:
  void readHeader() {
    parser_.emplace();
    parser_->header_limit(kMaxHeaderBytes);
    // The largest body any call may have; each call's own limit is set once
    // its header names the call.
    parser_->body_limit(kMaxSyncBodyBytes);
    stream_.expires_after(kRequestTimeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, size_t) { self->onHeader(ec); });
  }

  void onHeader(beast::error_code ec) {
    if (ec == http::error::header_limit) return reply(JsonError(431, "request header too large"), false);
    if (ec == http::error::body_limit) return reply(JsonError(413, "request body too large"), false);
    if (ec) return close();
    const auto& req = parser_->get();
    std::string path;
    std::map<std::string, std::string> query;
    splitTarget(std::string_view(req.target().data(), req.target().size()), path, query);
    if (websocket::is_upgrade(req)) return upgrade(path, query);
    if (req.method() == http::verb::post && !loopback_)
      return reply(JsonError(403, "publishing is accepted only from this machine"), false);
    const size_t limit = path == "/api/lives/sync" && req.method() == http::verb::post ? kMaxSyncBodyBytes
                                                                                       : kMaxBodyBytes;
    if (parser_->content_length().value_or(0) > limit)
      return reply(JsonError(413, "request body too large"), false);
    parser_->body_limit(limit);
    // curl asks before sending a body over 1 MiB and would otherwise wait a
    // second for the answer.
    if (beast::iequals(req[http::field::expect], "100-continue")) {
      auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
      http::async_write(stream_, *cont, [self = shared_from_this(), cont](beast::error_code ec, size_t) {
        if (ec) return self->close();
        self->readBody();
      });
      return;
    }
    readBody();
  }

  void readBody() {
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) { self->onBody(ec); });
  }

  void onBody(beast::error_code ec) {
    if (ec == http::error::body_limit) return reply(JsonError(413, "request body too large"), false);
    if (ec) return close();
    const auto& req = parser_->get();
    HttpRequest r;
    r.method = std::string(req.method_string());
    splitTarget(std::string_view(req.target().data(), req.target().size()), r.path, r.query);
    r.body = req.body();
    r.loopback = loopback_;
    reply(srv_.app.Handle(r), req.keep_alive());
  }

  void upgrade(const std::string& path, const std::map<std::string, std::string>& query) {
    auto get = [&](const char* key, const char* fallback) {
      auto it = query.find(key);
      return it == query.end() || it->second.empty() ? std::string(fallback) : it->second;
    };
    Role role;
    std::string stream, pane;
    if (path == "/api/lives/broadcast/ws") {
      if (!loopback_) return reply(JsonError(403, "publishing is accepted only from this machine"), false);
      role = Role::kPublisher;
      stream = get("streamId", "");
      pane = get("paneId", "main");
    } else if (path == "/api/lives/view/ws") {
      role = Role::kViewer;
      stream = get("streamId", "");
      pane = get("paneId", "main");
    } else if (path == "/api/lives/chat/ws") {
      role = Role::kChat;
    } else {
      return reply(JsonError(404, "not found"), false);
    }
    if (role != Role::kChat) {
      if (auto st = util::ValidStreamID(stream); !st) return reply(JsonError(400, st.error().message), false);
      if (auto st = util::ValidStreamID(pane); !st)
        return reply(JsonError(400, "invalid pane id: " + st.error().message), false);
      if (role == Role::kViewer && !srv_.app.StreamKnown(stream)) return reply(JsonError(404, "unknown stream"), false);
    }
    srv_.sessions.erase(id_);
    done_ = true;
    auto ws = std::make_shared<WsSession>(srv_, stream_.release_socket(), role, stream, pane);
    ws->Start(parser_->release());
  }

  void reply(HttpResponse r, bool keep_alive) {
    auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(r.status), 11);
    res->set(http::field::server, "orvane");
    res->set(http::field::content_type, r.content_type);
    res->set(http::field::cache_control, "no-store");
    const bool head = parser_ && parser_->get().method() == http::verb::head;
    res->body() = head ? std::string() : std::move(r.body);
    res->keep_alive(keep_alive && !srv_.stopping);
    res->prepare_payload();
    if (head) res->content_length(r.body.size());
    stream_.expires_after(kRequestTimeout);
    http::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code ec, size_t) {
      if (ec) return self->close();
      if (!res->keep_alive()) return self->linger();
      self->readHeader();
    });
  }

  // After an answer that ends the connection (often a refusal whose body
  // was never read), closing at once could reset the connection before the
  // client has read the answer: stop sending and discard what still comes
  // for a moment first.
  void linger() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(kLinger);
    drain();
  }

  void drain() {
    stream_.async_read_some(net::buffer(scratch_), [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->close();
      self->drain();
    });
  }

  void close() {
    if (done_) return;
    done_ = true;
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
    srv_.sessions.erase(id_);
    if (srv_.stopping && srv_.sessions.empty()) srv_.ioc.stop();
  }

  Server& srv_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::array<char, 16 << 10> scratch_;
  bool loopback_ = false;
  bool done_ = false;
  uint64_t id_ = 0;
};

void accept(Server& srv) {
  srv.acceptor.async_accept([&srv](beast::error_code ec, tcp::socket socket) {
    if (srv.stopping) return;
    if (!ec) {
      beast::error_code ignored;
      socket.set_option(net::socket_base::keep_alive(true), ignored);
      socket.set_option(tcp::no_delay(true), ignored);
      if (srv.sessions.size() < kMaxConnections) std::make_shared<HttpSession>(srv, std::move(socket))->Run();
    }
    accept(srv);
  });
}

void persistLoop(Server& srv) {
  srv.persist.expires_after(kPersistEvery);
  srv.persist.async_wait([&srv](beast::error_code ec) {
    if (ec || srv.stopping) return;
    srv.app.PersistScreens();
    persistLoop(srv);
  });
}

void shutdown(Server& srv) {
  srv.stopping = true;
  beast::error_code ignored;
  srv.acceptor.close(ignored);
  srv.persist.cancel();
  srv.flush_timer.cancel();
  srv.frame_timer.cancel();
  std::vector<std::shared_ptr<Session>> open;
  for (auto& [id, weak] : srv.sessions)
    if (auto s = weak.lock()) open.push_back(s);
  for (auto& s : open) s->Shutdown();
  if (srv.sessions.empty()) srv.ioc.stop();
}

}  // namespace

errors::Status Run(const Options& options, const std::function<void(const std::string&)>& on_listening) {
  try {
    // Opened here rather than at every orvane command's start.
    for (auto lib : {lazyload::Library::kVterm, lazyload::Library::kSqlite})
      if (auto st = lazyload::Load(lib); !st) return tl::unexpected(st.error());
    if (auto st = util::MakeDirs(options.data_dir, 0700); !st)
      return errors::Fail("cannot create data directory " + options.data_dir, st.error());
    auto store = Store::Open(options.data_dir + "/server.db");
    if (!store) return errors::Fail("cannot open the store", store.error());
    auto hub = NewLocalHub();
    App app(*hub, store->get(), options.web_dir);
    if (auto st = app.Load(); !st) return errors::Fail("cannot load the store", st.error());

    Server srv(*hub, app);
    beast::error_code ec;
    auto address = net::ip::make_address(options.host, ec);
    if (ec) return errors::Fail("invalid listen address " + options.host + ": " + ec.message());
    tcp::endpoint endpoint(address, options.port);
    srv.acceptor.open(endpoint.protocol(), ec);
    if (!ec) srv.acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) srv.acceptor.bind(endpoint, ec);
    if (!ec) srv.acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return errors::Fail("cannot listen on " + options.host + ":" + std::to_string(options.port) + ": " +
                                ec.message());
    const auto bound = srv.acceptor.local_endpoint(ec);
    const std::string host = bound.address().is_v6() ? "[" + bound.address().to_string() + "]"
                                                     : bound.address().to_string();

    net::signal_set signals(srv.ioc, SIGINT, SIGTERM);
    net::steady_timer grace(srv.ioc);
    signals.async_wait([&](beast::error_code e, int) {
      if (e) return;
      shutdown(srv);
      grace.expires_after(kShutdownGrace);
      grace.async_wait([&](beast::error_code) { srv.ioc.stop(); });
    });
    accept(srv);
    persistLoop(srv);
    on_listening("http://" + host + ":" + std::to_string(bound.port()));

    // A handler that throws must not end the server: report it and go on.
    for (;;) {
      try {
        srv.ioc.run();
        break;
      } catch (const std::exception& e) {
        std::fprintf(stderr, "[serve] error: %s\n", e.what());
      }
    }
    app.PersistScreens();
    (*store)->Close();
    return {};
  } catch (const std::exception& e) {
    return errors::Fail(std::string("serve failed: ") + e.what());
  }
}

}  // namespace orvane::serve
