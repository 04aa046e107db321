// `orvane serve`: a broadcast server of our own. It answers every call orvane
// makes to a broadcast server (registration with a PIN, metadata, snapshots,
// transcript sync, the relay's broadcast WebSocket, the chat) and serves the
// viewer page, which follows a pane over its own WebSocket.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"

namespace orvane::serve {

inline constexpr std::string_view kDefaultListen = "127.0.0.1:8377";

struct Options {
  std::string host = "127.0.0.1";
  uint16_t port = 8377;  // 0 picks a free port
  std::string data_dir;  // holds server.db; created 0700
  std::string web_dir;   // the viewer page's files
  // A viewer, chat member or relay silent this long is pinged, and closed
  // when it stays silent as long again.
  std::chrono::milliseconds idle_timeout{60000};
  size_t max_connections = 20000;  // also bounded by the descriptor limit
  size_t max_per_address = 50;     // from one address other than loopback
  // Names the server answers for besides its addresses, loopback names and
  // host name (a request naming any other host is refused).
  std::vector<std::string> allow_hosts;
  // Pages elsewhere that may use the viewer and chat sockets.
  std::vector<std::string> allow_origins;
  // Origins that may show the pages in a frame.
  std::vector<std::string> allow_embed;
};

struct ListenAddress {
  std::string host;
  uint16_t port = 0;
};

// "HOST:PORT", "[v6]:PORT"; the host must be a numeric address or "localhost".
errors::Result<ListenAddress> ParseListen(std::string_view text);

// Whether a peer may use the publishing calls: 127.0.0.0/8, ::1 and
// IPv4-mapped loopback addresses. Anything unparsable is not loopback.
bool IsLoopbackPeer(std::string_view address);

// <base>/.orvane/server (see session::OrvaneDir).
std::string DefaultDataDir();
// <dir of exe>/web when it exists, else <dir of exe>/../share/orvane/web.
std::string DefaultWebDir(const std::string& exe_path);

// Runs until SIGINT or SIGTERM (then closes every connection, flushes the
// store and returns). on_listening gets the address bound, e.g.
// "http://127.0.0.1:8377", once the server accepts connections.
errors::Status Run(const Options& options, const std::function<void(const std::string&)>& on_listening);

}  // namespace orvane::serve
