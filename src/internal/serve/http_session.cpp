#include "internal/serve/http_session.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/url/parse.hpp>
#include <array>
#include <optional>

#include "internal/serve/chat.h"
#include "internal/serve/limits.h"
#include "internal/serve/publisher.h"
#include "internal/serve/viewer.h"
#include "internal/serve/ws_session.h"
#include "internal/serve/ws_upgrade.h"

namespace orvane::serve {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(Context& ctx, Api& api, tcp::socket socket, Slot slot)
      : ctx_(ctx), api_(api), stream_(std::move(socket)), slot_(std::move(slot)) {}

  void Run() {
    std::weak_ptr<HttpSession> weak = weak_from_this();
    auto close = [weak] {
      if (auto self = weak.lock()) self->close();
    };
    slot_.OnShutdown(close, close);
    readHeader();
  }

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

  // The request as the Api reads it, without its body; false when its
  // target is not a path with a query.
  bool describe(HttpRequest& r) {
    const auto& req = parser_->get();
    auto target = boost::urls::parse_origin_form(std::string_view(req.target().data(), req.target().size()));
    if (!target) return false;
    r.method = std::string(req.method_string());
    r.path = std::string(target->encoded_path());
    for (auto param : target->params()) r.query.emplace(param.key, param.value);
    r.loopback = slot_.Loopback();
    r.host = std::string(req[http::field::host]);
    if (auto origin = req.find(http::field::origin); origin != req.end()) r.origin = std::string(origin->value());
    r.content_type = std::string(req[http::field::content_type]);
    return true;
  }

  // Whether the request still has a body the connection would have to read.
  bool bodyUnread() const {
    return parser_->chunked() || parser_->content_length().value_or(0) > 0;
  }

  void onHeader(beast::error_code ec) {
    if (ec == http::error::header_limit) return reply(JsonError(431, "request header too large"), false);
    if (ec == http::error::body_limit) return reply(JsonError(413, "request body too large"), false);
    if (ec) return close();
    const auto& req = parser_->get();
    request_ = HttpRequest{};
    if (!describe(request_)) return reply(JsonError(400, "bad request target"), false);
    if (websocket::is_upgrade(req)) return upgrade();
    if (auto refused = api_.Refusal(request_)) return reply(std::move(*refused), req.keep_alive() && !bodyUnread());
    const size_t limit = api_.BodyLimit(request_);
    if (parser_->content_length().value_or(0) > limit) return reply(JsonError(413, "request body too large"), false);
    parser_->body_limit(limit);
    // curl asks before sending a body over 1 MiB and would otherwise wait a
    // second for the answer.
    if (beast::iequals(req[http::field::expect], "100-continue")) {
      auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
      http::async_write(stream_, *cont, [self = shared_from_this(), cont](beast::error_code e, size_t) {
        if (e) return self->close();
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
    HttpRequest req = request_;
    // The body is held only while the call reads it.
    req.body = std::move(parser_->get().body());
    parser_->get().body() = std::string();
    const bool keep_alive = parser_->get().keep_alive();
    // The answer may come later (a write the store has yet to commit); the
    // connection reads nothing more until it is sent.
    api_.Handle(std::move(req), [self = shared_from_this(), keep_alive](HttpResponse r) {
      self->reply(std::move(r), keep_alive);
    });
  }

  void upgrade() {
    auto up = api_.CheckUpgrade(request_);
    if (!up) return reply(std::move(up.error()), false);
    done_ = true;
    auto handover = std::make_unique<WsUpgrade>(WsUpgrade{stream_.release_socket(), parser_->release()});
    WsSession::Options options{.idle_timeout = ctx_.idle_timeout};
    switch (up->role) {
      case Upgrade::kPublisher:
        options.max_frame = kMaxPublisherFrame;
        return StartPublisher(ctx_, std::make_shared<WsSession>(std::move(handover), std::move(slot_), options),
                              up->stream, up->pane);
      case Upgrade::kViewer:
        options.max_frame = kMaxViewerFrame;
        options.send_buffer = kViewerSocketBuffer;
        return Viewer::Start(ctx_, std::make_shared<WsSession>(std::move(handover), std::move(slot_), options),
                             up->stream, up->pane);
      case Upgrade::kChat:
        options.max_frame = kMaxChatFrame;
        return StartChatMember(ctx_, std::make_shared<WsSession>(std::move(handover), std::move(slot_), options));
    }
  }

  void reply(HttpResponse r, bool keep_alive) {
    if (done_) return;
    auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(r.status), 11);
    res->set(http::field::server, "orvane");
    res->set(http::field::content_type, r.content_type);
    res->set(http::field::cache_control, "no-store");
    for (const auto& [name, value] : api_.Headers(request_)) res->set(name, value);
    const bool head = parser_ && parser_->get().method() == http::verb::head;
    res->body() = head ? std::string() : std::move(r.body);
    res->keep_alive(keep_alive && !slot_.Stopping());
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
    slot_ = Slot();
  }

  Context& ctx_;
  Api& api_;
  beast::tcp_stream stream_;
  Slot slot_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  HttpRequest request_;
  std::array<char, 16 << 10> scratch_;
  bool done_ = false;
};

}  // namespace

void StartHttpSession(Context& ctx, Api& api, tcp::socket socket, Slot slot) {
  std::make_shared<HttpSession>(ctx, api, std::move(socket), std::move(slot))->Run();
}

}  // namespace orvane::serve
