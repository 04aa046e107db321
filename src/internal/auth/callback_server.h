// The login's redirect target: a one-route HTTP server on the IPv4 loopback
// that hands the first authorisation result (a code or an error) to the
// waiting login. libmicrohttpd owns the serving thread; Close (or the
// destructor) stops and joins it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "errors/errors.h"
#include "queue/queue.h"

struct MHD_Daemon;

namespace orvane::auth {

class CallbackServer {
 public:
  // Binds 127.0.0.1 on a port the system picks and serves /callback, which
  // accepts only the given state.
  static errors::Result<std::unique_ptr<CallbackServer>> Start(std::string state);
  ~CallbackServer();
  CallbackServer(const CallbackServer&) = delete;
  CallbackServer& operator=(const CallbackServer&) = delete;

  int Port() const { return port_; }
  // The first result (the code, or the error the callback reported); nullopt
  // when none arrived within d. Later results are dropped.
  std::optional<errors::Result<std::string>> Wait(std::chrono::milliseconds d);
  // Stops serving; idempotent.
  void Close();

  // Called by the server thread only.
  void Deliver(errors::Result<std::string> result);
  const std::string& State() const { return state_; }

 private:
  explicit CallbackServer(std::string state) : state_(std::move(state)) {}

  std::string state_;
  int port_ = 0;
  MHD_Daemon* daemon_ = nullptr;
  queue::Queue<errors::Result<std::string>> results_{1};
};

}  // namespace orvane::auth
