// A connection for reading fuzz input as a peer's frames: a stream socket
// whose peer is gone, so a Reader finds the input in its buffer and then the
// end of the stream, with no read ever blocking.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "websocket/websocket.h"

namespace orvane::fuzz {

inline websocket::ConnPtr EndedConn() {
  static const int fd = [] {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) std::abort();
    close(sv[1]);
    return sv[0];
  }();
  return websocket::Conn::Adopt(fd, /*owns_fd=*/false);
}

}  // namespace orvane::fuzz
