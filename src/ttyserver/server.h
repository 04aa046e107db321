// The HTTP side of orvane-ttyd, on libmicrohttpd: GET /token and the
// WebSocket endpoint /ws (subprotocol "tty"), on a loopback address only.
#pragma once

#include <cstdint>
#include <memory>

#include "errors/errors.h"
#include "ttyserver/options.h"
#include "ttyserver/session.h"

struct MHD_Daemon;

namespace orvane::ttyserver {

class Server {
 public:
  ~Server();
  uint16_t Port() const { return port_; }

  // Listens on options.address:options.port and serves each WebSocket client
  // on its own thread of the HTTP server.
  static errors::Result<std::unique_ptr<Server>> Start(const Options& options, SessionConfig config);

 private:
  Server() = default;
  SessionConfig config_;
  MHD_Daemon* daemon_ = nullptr;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace orvane::ttyserver
