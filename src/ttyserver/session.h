// One WebSocket client of the terminal server, speaking ttyd's protocol.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/websocket/websocket.h"

namespace orvane::ttyserver {

struct SessionConfig {
  std::vector<std::string> argv;  // argv[0] resolved to a path
  std::vector<std::string> env;   // the command's environment
  std::string title;              // sent to the client as its window title
};

// Runs one client to its end on the calling thread: waits for the init
// object, starts the command on its own pseudo-terminal, streams its output
// and applies resizes until either side goes. The command's process group is
// ended and reaped before this returns; conn is shut down but not closed.
void RunSession(websocket::ConnPtr conn, std::string_view already_read, const SessionConfig& config);

}  // namespace orvane::ttyserver
