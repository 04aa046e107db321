// A blocking WebSocket client for tests, on Boost.Beast over plain TCP: the
// tests dial `orvane serve` and orvane-ttyd with it as a relay or a hostile
// client would. Every call runs a private io_context on the calling thread
// until its operation ends or its time limit passes; no thread of its own.
// One thread uses a client at a time.
//
// Beast fails a stream whose operation was cut short, so after a Read that
// timed out the connection is gone: read with a short limit only where the
// test expects nothing more from the connection.
//
// The Asio and Beast headers stay in ws_client.cpp: they cost every file that
// would include them several seconds of compiling.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/errors.h"

namespace orvane::testsupport {

// What goes into the opening handshake besides the target.
struct WsDial {
  std::string protocol;  // Sec-WebSocket-Protocol; none when empty
  std::string origin;    // Origin; none when empty
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds timeout{10000};  // the dial and the handshake together
};

struct WsMessage {
  enum Kind { kText, kBinary, kClose };
  Kind kind = kText;
  std::string payload;  // for a close frame, its reason
  int close_code = 0;   // kClose only: the peer's code, 1005 when its frame had none
};

class WsClient {
 public:
  // host is "name:port"; every address the name resolves to is tried. A
  // reply other than 101 fails with "ws handshake: status N".
  static errors::Result<WsClient> Dial(std::string_view host, std::string_view target, const WsDial& how = {});
  WsClient(WsClient&&) noexcept;
  WsClient& operator=(WsClient&&) noexcept;
  ~WsClient();

  errors::Status SendText(std::string_view text);
  errors::Status SendBinary(std::string_view bytes);
  // Bytes straight onto the socket, past the WebSocket layer: for frames no
  // well-behaved client would send (build them with websocket::EncodeFrame,
  // masked, as a client must).
  errors::Status SendRaw(std::string_view bytes);
  // The next data message, or the peer's close frame (answered, as the
  // protocol asks). Pings are answered on the way. A connection that ends
  // without a close frame, or a time limit passed, is an error.
  errors::Result<WsMessage> Read(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // The closing handshake with code; waits for the peer's answer up to limit.
  errors::Status Close(uint16_t code = 1000, std::chrono::milliseconds limit = std::chrono::seconds(5));
  // The socket, for options a test sets (a small receive buffer).
  int Fd();
  // The subprotocol the server chose, empty when none.
  const std::string& Protocol() const;

 private:
  struct Impl;
  explicit WsClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::testsupport
