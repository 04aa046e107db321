// What the connections of one server share: the loop they run on, the hub,
// the registry of streams, the chat rooms and the pacers of this server's
// panes. Made once by Run and handed to each connection's role by reference;
// everything in it is used on the loop's thread only.
#pragma once

#include <chrono>

#include "internal/serve/hub.h"
#include "internal/serve/joincode.h"
#include "internal/serve/pacer.h"
#include "internal/serve/registry.h"

namespace boost::asio {
class io_context;
}

namespace orvane::serve {

class Chat;

struct Context {
  boost::asio::io_context& ioc;
  Hub& hub;
  Registry& registry;
  Chat& chat;
  Pacers& pacers;
  Guesses& guesses;  // wrong join codes, per connection, address and stream
  // A viewer or chat member silent this long is pinged, and closed when it
  // stays silent as long again.
  std::chrono::milliseconds idle_timeout;
};

}  // namespace orvane::serve
