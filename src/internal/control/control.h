// The orchestrator's control socket: a small HTTP/1.1 service on the Unix
// socket control.sock in the tool's home directory, through which the screens
// inside tmux, the key bindings, the hook handler and the MCP server reach the
// running orchestrator; and the one-call client those short-lived processes use.
//
// Only the user who runs the orchestrator may use the socket: the home
// directory is created 0700, the socket is 0600, and every request's peer
// credentials are checked (another user's request gets 403 and has no effect).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "errors/errors.h"
#include "internal/types/messages.h"
#include "internal/types/status.h"

namespace orvane::control {

// Delivers a message to the orchestrator's loop: posts it and returns at once,
// never waiting for the loop (dropping it once the loop has ended). The
// server changes no state of the orchestrator itself: it reads the published
// status and asks with these messages. Where a request's reply is the
// loop's verdict, the verdict's OnGiven tells the server, which holds no
// thread meanwhile.
using SendFunc = std::function<void(types::OrchestratorMsg)>;

// Shuts tracing down and flushes it; empty when there is nothing to shut down.
using OtelShutdownFunc = std::function<void()>;

// The current tracing set-up's shutdown. /configure-otel is its one writer
// while the server runs; its creator reads it once the server has stopped.
struct OtelSlot {
  std::mutex mu;  // guards shutdown
  OtelShutdownFunc shutdown;
};

// Replaces the tracing set-up: shuts previous down, builds a new exporter, and
// returns its shutdown function.
using ConfigureOTELFunc = std::function<errors::Result<OtelShutdownFunc>(
    OtelShutdownFunc previous, const std::string& endpoint, bool insecure,
    const std::string& serviceName)>;

inline constexpr std::chrono::milliseconds kKeepaliveInterval = std::chrono::seconds(15);

struct ServerOptions {
  // Between two ": keepalive" comments on an idle /events stream.
  std::chrono::milliseconds keepaliveInterval = kKeepaliveInterval;
  // What /configure-otel calls; empty means telemetry::ConfigureOTEL.
  ConfigureOTELFunc configureOTEL;
  // Where /configure-otel keeps the shutdown; empty: one of the server's own.
  std::shared_ptr<OtelSlot> otel;
  // How long /start-stream, /stop-broadcast and /new-pin wait for the state
  // machine's answer before a 503 (suspended meanwhile: other requests are
  // served).
  std::chrono::milliseconds answerWait = std::chrono::seconds(5);
};

// A running control server. Destroying it does what CleanupControlSocket does.
struct Listener;
struct ListenerDeleter {
  void operator()(Listener* l) const;
};
using ListenerPtr = std::unique_ptr<Listener, ListenerDeleter>;

// The socket file: control.sock in the tool's home directory.
std::string ControlSocketPath();

// Creates the home directory (0700) when missing, replaces a socket left over
// by a dead orchestrator, listens (0600) and serves on threads of its own.
// When another orchestrator listens on the socket it touches nothing and
// fails with "orvane is already running (pid N)", of kind kAlreadyRunning.
// status must outlive the listener; send is called from the server's threads.
errors::Result<ListenerPtr> StartControlServer(types::SharedStatus& status, SendFunc send,
                                               ServerOptions options = {});

// Stops serving (open /events streams end), closes the listener and removes
// the socket file. Without a listener only the file at ControlSocketPath() is
// removed. Errors are ignored.
void CleanupControlSocket(ListenerPtr listener);

// --- client ---

inline constexpr std::chrono::milliseconds kClientTimeout = std::chrono::seconds(5);

// One request over the socket at sockPath to http://localhost<path> (path may
// carry a query); the reply body whatever its status. Only transport failures
// (no socket, nobody listening, 5 s passed) are errors, and they read
// "control server unavailable: <cause>".
errors::Result<std::string> ControlHTTPRequest(const std::string& sockPath,
                                               const std::string& method,
                                               const std::string& path);
// The same with a JSON body (Content-Type application/json).
errors::Result<std::string> ControlHTTPRequestWithBody(const std::string& sockPath,
                                                       const std::string& method,
                                                       const std::string& path,
                                                       const std::string& body);

}  // namespace orvane::control
