// The terminal server's side of a client connection: arbitrary bytes read as
// the client's frames, each one through the server's reading of it (the init
// object, resizes, pings, the close). A close the server sends carries a code
// a peer may send and a reason that fits a control frame; a start or resize
// always has a usable size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz/support/ended_conn.h"
#include "ttyserver/session.h"
#include "websocket/websocket.h"

namespace ws = orvane::websocket;
using orvane::ttyserver::ClientStep;

namespace {

bool sendable(uint16_t c) {
  return (c >= 1000 && c <= 1003) || (c >= 1007 && c <= 1014) || (c >= 3000 && c <= 4999);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  ws::Reader reader(orvane::fuzz::EndedConn(), in);
  bool started = false;
  for (;;) {
    auto f = ws::ReadFrame(reader);
    if (!f) break;
    if (f->payload.size() > in.size()) std::abort();
    ClientStep step = orvane::ttyserver::ReadClientFrame(*f, started);
    switch (step.kind) {
      case ClientStep::kClose:
        if (!sendable(step.closeCode) || step.reason.size() > 123) std::abort();
        return 0;
      case ClientStep::kStart:
        if (started) std::abort();
        started = true;
        [[fallthrough]];
      case ClientStep::kResize:
        if (!started || step.columns == 0 || step.rows == 0) std::abort();
        break;
      case ClientStep::kPong:
        if (f->opcode != ws::kOpPing) std::abort();
        break;
      case ClientStep::kIgnore:
        break;
    }
  }
  return 0;
}
