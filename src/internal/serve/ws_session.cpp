#include "internal/serve/ws_session.h"

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "internal/serve/limits.h"
#include "internal/serve/ws_upgrade.h"

namespace orvane::serve {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// Output queued while the last write was under way goes out as one frame of
// at most this much: a viewer that fell a little behind catches up in fewer
// writes.
constexpr size_t kMaxJoinedBytes = 256 << 10;
constexpr size_t kMaxJoinedMessages = 64;

}  // namespace

struct WsSession::Impl {
  explicit Impl(std::unique_ptr<WsUpgrade> up) : ws(std::move(up->socket)), request(std::move(up->request)) {}
  websocket::stream<beast::tcp_stream> ws;
  http::request<http::string_body> request;  // until it is answered
  beast::flat_buffer in;
  std::vector<net::const_buffer> buffers;  // of flight_
};

WsSession::WsSession(std::unique_ptr<WsUpgrade> upgrade, Slot slot, Options options)
    : impl_(std::make_unique<Impl>(std::move(upgrade))), slot_(std::move(slot)), options_(options) {}

WsSession::~WsSession() = default;

void WsSession::Accept(Handlers handlers) {
  handlers_ = std::move(handlers);
  auto& ws = impl_->ws;
  auto& tcp = beast::get_lowest_layer(ws);
  tcp.expires_never();
  if (options_.send_buffer > 0) {
    // What the kernel holds for a peer that stopped reading stays small;
    // the rest is the bounded queue's business.
    beast::error_code ignored;
    tcp.socket().set_option(net::socket_base::send_buffer_size(options_.send_buffer), ignored);
  }
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = kHandshakeTimeout;
  if (options_.idle_timeout.count() > 0) {
    timeouts.idle_timeout = options_.idle_timeout;
    timeouts.keep_alive_pings = true;
  } else {
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
  }
  ws.set_option(timeouts);
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set(http::field::server, "orvane"); }));
  // Beast splits an outgoing message into frames of its write buffer's size
  // (4 KiB) and writes each on its own; a run of joined output then costs a
  // viewer dozens of writes instead of one gathered write.
  ws.auto_fragment(false);
  ws.read_message_max(options_.max_frame);
  std::weak_ptr<WsSession> weak = weak_from_this();
  slot_.OnShutdown(
      [weak] {
        if (auto self = weak.lock()) self->Close(CloseCode::kGoingAway, "");
      },
      [weak] {
        if (auto self = weak.lock()) self->Abort();
      });
  ws.async_accept(impl_->request, [self = shared_from_this()](beast::error_code ec) {
    self->impl_->request = {};
    if (ec || self->closed_) return self->end();
    self->opened_ = true;
    if (self->handlers_.opened) self->handlers_.opened();
    if (!self->closed_) self->read();
  });
}

void WsSession::read() {
  impl_->ws.async_read(impl_->in, [self = shared_from_this()](beast::error_code ec, size_t) {
    if (ec) return self->end();
    auto& in = self->impl_->in;
    std::string data = beast::buffers_to_string(in.data());
    in.consume(in.size());
    if (self->handlers_.message) self->handlers_.message(std::move(data), self->impl_->ws.got_text());
    if (!self->closed_) self->read();
  });
}

bool WsSession::Queue(const Message& m, size_t limit) {
  if (closed_ || closing_ || !m.data) return true;  // nothing more goes out: not the owner's overflow
  if (queued_bytes_ + m.data->size() > limit) return false;
  out_.push_back(m);
  queued_bytes_ += m.data->size();
  return true;
}

void WsSession::Flush() {
  if (!writing_) write();
}

void WsSession::DropUnsentOutput() {
  std::erase_if(out_, [&](const Message& m) {
    if (m.output) queued_bytes_ -= m.data->size();
    return m.output;
  });
}

void WsSession::DropUnsent() {
  for (const auto& m : out_) queued_bytes_ -= m.data->size();
  out_.clear();
}

bool WsSession::MoreToRead() {
  beast::error_code ignored;
  return !closed_ && beast::get_lowest_layer(impl_->ws).socket().available(ignored) > 0;
}

std::chrono::steady_clock::duration WsSession::WriteAge() const {
  return writing_ ? std::chrono::steady_clock::now() - write_started_ : std::chrono::steady_clock::duration{};
}

// Sends the next message, or the run of output messages at the queue's front
// as one frame; they stay in flight_ (keeping their shared buffers alive)
// until the write ends.
void WsSession::write() {
  if (closed_ || !opened_) return;
  if (out_.empty()) {
    if (closing_) sendClose();
    return;
  }
  writing_ = true;
  write_started_ = std::chrono::steady_clock::now();
  size_t bytes = 0;
  do {
    bytes += out_.front().data->size();
    flight_.push_back(std::move(out_.front()));
    out_.pop_front();
  } while (flight_.front().output && !out_.empty() && out_.front().output && flight_.size() < kMaxJoinedMessages &&
           bytes + out_.front().data->size() <= kMaxJoinedBytes);
  auto& buffers = impl_->buffers;
  buffers.clear();
  for (const auto& m : flight_) buffers.emplace_back(m.data->data(), m.data->size());
  impl_->ws.binary(flight_.front().binary);
  impl_->ws.async_write(buffers,
                        [self = shared_from_this()](beast::error_code ec, size_t) { self->onWrite(bool(ec)); });
}

void WsSession::onWrite(bool failed) {
  writing_ = false;
  if (!closed_)  // an end has already emptied the count
    for (const auto& m : flight_) queued_bytes_ -= m.data->size();
  flight_.clear();
  if (failed) return end();
  write();
}

void WsSession::Close(CloseCode code, std::string reason) {
  if (closed_ || closing_) return;
  if (!opened_) return Abort();
  closing_.emplace(code, std::move(reason));
  // Nothing more is taken; what waits still goes first.
  if (!writing_) write();
}

void WsSession::sendClose() {
  writing_ = true;
  write_started_ = std::chrono::steady_clock::now();
  const websocket::close_reason reason(static_cast<websocket::close_code>(closing_->first), closing_->second);
  impl_->ws.async_close(reason, [self = shared_from_this()](beast::error_code) {
    self->writing_ = false;
    self->end();
  });
}

void WsSession::Abort() { end(); }

// Ends the connection and tells the owner, once.
void WsSession::end() {
  if (closed_) return;
  closed_ = true;
  beast::error_code ignored;
  auto& socket = beast::get_lowest_layer(impl_->ws).socket();
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
  out_.clear();  // flight_ stays until its write ends
  queued_bytes_ = 0;
  auto closed = std::move(handlers_.closed);
  handlers_ = {};
  if (opened_ && closed) closed();
  slot_ = Slot();  // last: the server may stop once every slot is free
}

}  // namespace orvane::serve
