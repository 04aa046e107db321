// A WebSocket client connection on the event loop, for the relay's two ends
// and the chat: plain TCP, or TLS checked against the system's trust store
// (SSL_CERT_FILE names a private one) with the server's name or address
// verified and sent as SNI. There is no way to skip the check.
//
// Threads. Everything runs on the loop's thread except the name lookup and
// the loading of the trust store, which run on the loop's pool. Handlers hold
// the client by shared_ptr, so it lives until its last operation is over;
// Close cancels them, and no handler of its owner runs after Close.
//
// Beast stays behind this header: the files that include it compile without.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "errors/errors.h"

namespace orvane::loop {
class Loop;
}

namespace orvane::broadcast {

struct WsTarget {
  std::string host;  // "name:port"; a TLS host without a port takes 443
  std::string path;  // the request target, query included
  std::string subprotocol;  // "" asks for none
  bool tls = false;
  std::string bearer;  // an access token for the Authorization header; "" sends none
};

struct WsLimits {
  // The lookup, connection, TLS and upgrade together; and a close.
  std::chrono::milliseconds handshake{10000};
  // A message longer than this ends the connection.
  size_t maxMessageBytes = 16u << 20;
  // Zero: a silent peer is never pinged nor dropped. Else it is pinged after
  // half of it and dropped after all of it without an answer.
  std::chrono::milliseconds idle{0};
};

class WsClient : public std::enable_shared_from_this<WsClient> {
 public:
  struct Handlers {
    std::function<void(std::string data, bool text)> message;
    // Once, when the connection ends other than by Close: why it ended.
    // closedByPeer is true for the peer's close frame.
    std::function<void(const errors::Error& why, bool closedByPeer)> ended;
    // The bytes queued for writing fell to lowWater or below.
    std::function<void()> drained;
  };

  static std::shared_ptr<WsClient> Make(loop::Loop& loop);
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // Connects and upgrades; done gets the outcome on the loop (not after
  // Close).
  void Open(WsTarget target, WsLimits limits, std::function<void(errors::Status)> done);
  // Starts reading (after a successful Open).
  void Start(Handlers handlers);
  // While paused, nothing more is read: what the peer sends waits in the
  // kernel, and the peer slows down.
  void PauseReading(bool paused);
  // Queues a message; written in order, one at a time. written (may be
  // empty) runs once it is out.
  void Send(std::string data, bool text, std::function<void()> written = {});
  size_t Queued() const;
  static constexpr size_t kLowWater = 256u << 10;
  // Ends the connection: a close frame when it is open (bounded by the
  // handshake limit), at once otherwise. No handler runs after.
  void Close();

  struct Impl;

 private:
  explicit WsClient(loop::Loop& loop);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::broadcast
