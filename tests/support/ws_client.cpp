/*
 * Turns Beast's asynchronous WebSocket operations into blocking calls with a time limit. Dial
 * resolves, connects and shakes hands under one deadline, then hands the finished Impl to a
 * WsClient; the send, read and close methods each start one operation on that Impl through run(),
 * which drives the io_context until the handler has been called. A limit that passes closes the
 * socket, so the client is of no further use for traffic after a timeout. Beast's error codes
 * leave here as errors::Kind values, except that a close frame from the peer is returned by Read
 * as a message.
 */
#include "support/ws_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket.hpp>

namespace orvane::testsupport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

struct WsClient::Impl {
  asio::io_context ioc;
  // Declared after ioc because it is built from it and must be destroyed before it.
  ws::stream<tcp::socket> stream{ioc};
  beast::flat_buffer buffer;
  std::string protocol;
  // Set when the peer's close frame came: Beast then answers it, and an error
  // in that answer (the peer gone already) must not hide the frame.
  bool peer_closed = false;

  // Starts one operation with start(handler) and runs the io_context until
  // it ends or limit passes; then the socket is closed, which ends it too.
  template <class Start>
  beast::error_code run(std::chrono::milliseconds limit, Start start) {
    // The handler writes to these locals by reference, so run() must not return while the
    // operation is still pending.
    bool done = false;
    beast::error_code result;
    start([&done, &result](beast::error_code ec, auto&&...) {
      done = true;
      result = ec;
    });
    // An io_context that has run out of work stays stopped, and the next run would return at once
    // without this.
    ioc.restart();
    ioc.run_for(std::max(limit, std::chrono::milliseconds(0)));
    if (done) return result;
    beast::error_code ignored;
    // Closing the socket makes the pending operation complete with an error; the second run then
    // delivers that to the handler while done and result still exist.
    beast::get_lowest_layer(stream).close(ignored);
    ioc.restart();
    ioc.run();
    return asio::error::timed_out;
  }
};

namespace {

errors::Kind kindOf(const beast::error_code& ec) {
  return ec == asio::error::timed_out ? errors::Kind::kTimeout : errors::Kind::kClosed;
}

// Negative once the deadline has passed; run() raises that to zero.
std::chrono::milliseconds left(Clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
}

// The request's extra header lines, set just before it goes out.
void decorate(ws::stream<tcp::socket>& stream, const WsDial& how) {
  // The stream keeps the decorator and calls it during the handshake, after this function has
  // returned, so how is captured by copy. The listed headers are set last and replace a protocol
  // or origin of the same name.
  stream.set_option(ws::stream_base::decorator([how](ws::request_type& req) {
    if (!how.protocol.empty()) req.set(http::field::sec_websocket_protocol, how.protocol);
    if (!how.origin.empty()) req.set(http::field::origin, how.origin);
    for (const auto& [name, value] : how.headers) req.set(name, value);
  }));
}

}  // namespace

WsClient::WsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsClient::WsClient(WsClient&&) noexcept = default;
WsClient& WsClient::operator=(WsClient&&) noexcept = default;
WsClient::~WsClient() = default;

errors::Result<WsClient> WsClient::Dial(std::string_view host, std::string_view target, const WsDial& how) {
  // One budget for both steps: if connecting takes 3 s of the default 10, the handshake has 7 s
  // left.
  const auto deadline = Clock::now() + how.timeout;
  // The last colon splits off the port, so "[::1]:7000" gives "[::1]" and "7000"; the brackets are
  // then removed, as the resolver wants the bare address.
  const size_t colon = host.rfind(':');
  if (colon == std::string_view::npos) return errors::Fail("dial " + std::string(host) + ": missing port");
  std::string name(host.substr(0, colon));
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  auto im = std::make_unique<Impl>();
  // Names here are addresses or "localhost": the lookup cannot stall, so it
  // runs inline rather than on Asio's resolver thread.
  beast::error_code ec;
  const auto addresses = tcp::resolver(im->ioc).resolve(name, std::string(host.substr(colon + 1)), ec);
  if (ec) return errors::Fail("lookup " + name + ": " + ec.message(), errors::Kind::kUnavailable);
  ec = im->run(left(deadline), [&](auto handler) {
    asio::async_connect(beast::get_lowest_layer(im->stream), addresses, std::move(handler));
  });
  if (ec) return errors::Fail("dial " + std::string(host) + ": " + ec.message(), errors::Kind::kUnavailable);
  decorate(im->stream, how);
  // One frame per message in one write, as a relay sends them: Beast would
  // cut a message into 4 KB frames, and Nagle would hold each write back.
  im->stream.auto_fragment(false);
  im->stream.write_buffer_bytes(1 << 20);
  beast::get_lowest_layer(im->stream).set_option(tcp::no_delay(true), ec);
  ws::response_type res;
  ec = im->run(left(deadline), [&](auto handler) {
    im->stream.async_handshake(res, std::string(host), std::string(target), std::move(handler));
  });
  if (ec == ws::error::upgrade_declined || (ec && res.result_int() != 0 && res.result_int() != 101))
    return errors::Fail("ws handshake: status " + std::to_string(res.result_int()));
  if (ec) return errors::Fail("ws handshake failed: " + ec.message(), kindOf(ec));
  im->protocol = std::string(res[http::field::sec_websocket_protocol]);
  // The raw pointer stays good when the WsClient is moved, because the Impl itself stays where it
  // is on the heap.
  im->stream.control_callback([peer = im.get()](ws::frame_type kind, beast::string_view) {
    if (kind == ws::frame_type::close) peer->peer_closed = true;
  });
  return WsClient(std::move(im));
}

errors::Status WsClient::SendText(std::string_view text) {
  // The text or binary mode sticks to the stream, so each send sets its own. The caller's bytes
  // are not copied, which works because run() returns only after the write has ended.
  impl_->stream.text(true);
  auto ec = impl_->run(std::chrono::seconds(10), [&](auto handler) {
    impl_->stream.async_write(asio::buffer(text.data(), text.size()), std::move(handler));
  });
  if (ec) return errors::Fail("ws write: " + ec.message(), kindOf(ec));
  return {};
}

errors::Status WsClient::SendBinary(std::string_view bytes) {
  impl_->stream.binary(true);
  auto ec = impl_->run(std::chrono::seconds(10), [&](auto handler) {
    impl_->stream.async_write(asio::buffer(bytes.data(), bytes.size()), std::move(handler));
  });
  if (ec) return errors::Fail("ws write: " + ec.message(), kindOf(ec));
  return {};
}

errors::Status WsClient::SendRaw(std::string_view bytes) {
  auto ec = impl_->run(std::chrono::seconds(10), [&](auto handler) {
    asio::async_write(impl_->stream.next_layer(), asio::buffer(bytes.data(), bytes.size()), std::move(handler));
  });
  if (ec) return errors::Fail("raw write: " + ec.message(), kindOf(ec));
  return {};
}

errors::Result<WsMessage> WsClient::Read(std::chrono::milliseconds limit) {
  Impl& im = *impl_;
  // async_read appends to the buffer, so the previous message would otherwise come back in front
  // of this one.
  im.buffer.clear();
  auto ec = im.run(limit, [&](auto handler) { im.stream.async_read(im.buffer, std::move(handler)); });
  // Tested before the general error check, or a close would be reported as a failure. peer_closed
  // is not reset, so later reads return the close again.
  if (ec == ws::error::closed || im.peer_closed) {
    const ws::close_reason& why = im.stream.reason();
    return WsMessage{.kind = WsMessage::kClose, .payload = std::string(why.reason.data(), why.reason.size()), .close_code = why.code};
  }
  if (ec) return errors::Fail("ws read: " + ec.message(), kindOf(ec));
  return WsMessage{.kind = im.stream.got_text() ? WsMessage::kText : WsMessage::kBinary,
                   .payload = beast::buffers_to_string(im.buffer.data())};
}

errors::Status WsClient::Close(uint16_t code, std::chrono::milliseconds limit) {
  // While it waits for the peer's close frame, Beast reads and discards data messages still on
  // their way.
  auto ec = impl_->run(limit, [&](auto handler) { impl_->stream.async_close(ws::close_reason(code), std::move(handler)); });
  if (ec) return errors::Fail("ws close: " + ec.message(), kindOf(ec));
  return {};
}

// The stream still owns the descriptor, so the caller must not close it.
int WsClient::Fd() { return beast::get_lowest_layer(impl_->stream).native_handle(); }

const std::string& WsClient::Protocol() const { return impl_->protocol; }

}  // namespace orvane::testsupport
