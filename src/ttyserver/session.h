// One WebSocket client of the terminal server, speaking ttyd's protocol.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "websocket/websocket.h"

namespace orvane::ttyserver {

struct SessionConfig {
  std::vector<std::string> argv;  // argv[0] resolved to a path
  std::vector<std::string> env;   // the command's environment
  std::string title;              // sent to the client as its window title
};

// What the session does with one frame from the client.
struct ClientStep {
  enum Kind {
    kIgnore,  // nothing
    kPong,    // answer a ping with its payload
    kClose,   // send a close frame with closeCode and reason, and end
    kStart,   // the init object: start the command at columns x rows
    kResize,  // set the terminal to columns x rows
  } kind = kIgnore;
  uint16_t closeCode = 0;
  std::string reason;
  uint16_t columns = 0, rows = 0;
};
// Reads a frame as ttyd would; started tells whether the init object came.
ClientStep ReadClientFrame(const websocket::Frame& f, bool started);

// Runs one client to its end on the calling thread: waits for the init
// object, starts the command on its own pseudo-terminal, streams its output
// and applies resizes until either side goes. The command's process group is
// ended and reaped before this returns; conn is shut down but not closed.
void RunSession(websocket::ConnPtr conn, std::string_view already_read, const SessionConfig& config);

}  // namespace orvane::ttyserver
