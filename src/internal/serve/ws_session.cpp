#include "internal/serve/ws_session.h"

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>

#include "internal/serve/limits.h"

namespace orvane::serve {
namespace {

// Output queued while the last write was under way goes out as one frame of
// at most this much: a viewer that fell a little behind catches up in fewer
// writes.
constexpr size_t kMaxJoinedBytes = 256 << 10;
constexpr size_t kMaxJoinedMessages = 64;

}  // namespace

WsSession::WsSession(tcp::socket socket, Slot slot, Options options)
    : ws_(std::move(socket)), slot_(std::move(slot)), options_(options) {}

void WsSession::Accept(http::request<http::string_body> req, Handlers handlers) {
  handlers_ = std::move(handlers);
  auto& tcp = beast::get_lowest_layer(ws_);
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
  ws_.set_option(timeouts);
  ws_.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set(http::field::server, "orvane"); }));
  // Beast splits an outgoing message into frames of its write buffer's size
  // (4 KiB) and writes each on its own; a run of joined output then costs a
  // viewer dozens of writes instead of one gathered write.
  ws_.auto_fragment(false);
  ws_.read_message_max(options_.max_frame);
  std::weak_ptr<WsSession> weak = weak_from_this();
  slot_.OnShutdown(
      [weak] {
        if (auto self = weak.lock()) self->Close(websocket::close_code::going_away, "");
      },
      [weak] {
        if (auto self = weak.lock()) self->Abort();
      });
  ws_.async_accept(req, [self = shared_from_this()](beast::error_code ec) {
    if (ec || self->closed_) return self->end();
    self->opened_ = true;
    if (self->handlers_.opened) self->handlers_.opened();
    if (!self->closed_) self->read();
  });
}

void WsSession::read() {
  ws_.async_read(in_, [self = shared_from_this()](beast::error_code ec, size_t) {
    if (ec) return self->end();
    std::string data = beast::buffers_to_string(self->in_.data());
    self->in_.consume(self->in_.size());
    if (self->handlers_.message) self->handlers_.message(std::move(data), self->ws_.got_text());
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
  return !closed_ && beast::get_lowest_layer(ws_).socket().available(ignored) > 0;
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
  buffers_.clear();
  for (const auto& m : flight_) buffers_.emplace_back(m.data->data(), m.data->size());
  ws_.binary(flight_.front().binary);
  ws_.async_write(buffers_, [self = shared_from_this()](beast::error_code ec, size_t) { self->onWrite(ec); });
}

void WsSession::onWrite(beast::error_code ec) {
  writing_ = false;
  if (!closed_)  // an end has already emptied the count
    for (const auto& m : flight_) queued_bytes_ -= m.data->size();
  flight_.clear();
  if (ec) return end();
  write();
}

void WsSession::Close(websocket::close_code code, std::string reason) {
  if (closed_ || closing_) return;
  if (!opened_) return Abort();
  closing_ = websocket::close_reason(code, reason);
  // Nothing more is taken; what waits still goes first.
  if (!writing_) write();
}

void WsSession::sendClose() {
  writing_ = true;
  write_started_ = std::chrono::steady_clock::now();
  ws_.async_close(*closing_, [self = shared_from_this()](beast::error_code) {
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
  beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(ws_).socket().close(ignored);
  out_.clear();  // flight_ stays until its write ends
  queued_bytes_ = 0;
  auto closed = std::move(handlers_.closed);
  handlers_ = {};
  if (opened_ && closed) closed();
  slot_ = Slot();  // last: the server may stop once every slot is free
}

}  // namespace orvane::serve
