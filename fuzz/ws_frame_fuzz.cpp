// WebSocket frames as a client reads them from a server (and as a server
// reads masked ones): arbitrary bytes decoded frame by frame must never give
// a frame or message that claims more bytes than the input held, and a frame
// we encode, whole or in fragments, must decode to what went in (or be
// refused where the protocol forbids it). The first byte picks the check.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz/support/ended_conn.h"
#include "websocket/websocket.h"

namespace ws = orvane::websocket;

namespace {

// Decodes frames until the input ends or a frame is refused.
void decodeAll(std::string_view in) {
  ws::Reader reader(orvane::fuzz::EndedConn(), in);
  size_t payloads = 0, frames = 0;
  for (;;) {
    auto f = ws::ReadFrame(reader);
    if (!f) {
      const auto& e = f.error();
      if (!e.Is(orvane::errors::Kind::kClosed) && !e.Is(orvane::errors::Kind::kInvalid)) std::abort();
      break;
    }
    ++frames;
    payloads += f->payload.size();
    if (f->opcode > 0x0F) std::abort();
    // Every frame costs at least its two header bytes, a masked one four more.
    if (payloads + 2 * frames > in.size()) std::abort();
    if (f->opcode == ws::kOpText) (void)ws::IsValidUTF8(f->payload);
  }
}

bool allowed(uint8_t opcode, size_t len) {
  switch (opcode) {
    case ws::kOpText:
    case ws::kOpBinary:
      return true;
    case ws::kOpClose:
    case ws::kOpPing:
    case ws::kOpPong:
      return len <= 125;
    default:  // a continuation with no message, or an opcode with no meaning
      return false;
  }
}

// A frame we encode decodes to what went in, or is refused when the protocol
// forbids it; with fragments it is one message, a ping between them coming
// out first.
void roundTrip(std::string_view in, bool fragmented) {
  if (in.size() < 5) return;
  const uint8_t opcode = static_cast<uint8_t>(in[0]) & 0x0F;
  const uint8_t* key = reinterpret_cast<const uint8_t*>(in.data() + 1);
  const bool masked = (in[0] & 0x10) != 0;
  const uint8_t* mask = masked ? key : nullptr;
  std::string_view payload = in.substr(5);
  std::string frame;
  if (fragmented) {
    if (opcode != ws::kOpText && opcode != ws::kOpBinary) return;
    const size_t cut = key[0] % (payload.size() + 1);
    frame = ws::EncodeFrame(opcode, payload.substr(0, cut), mask);
    frame[0] = static_cast<char>(opcode);  // FIN clear
    frame += ws::EncodeFrame(ws::kOpPing, "p", mask);
    frame += ws::EncodeFrame(ws::kOpContinuation, payload.substr(cut), mask);
  } else {
    frame = ws::EncodeFrame(opcode, payload, mask);
    if (frame.size() > payload.size() + ws::kMaxHeaderBytes) std::abort();
  }
  ws::Reader reader(orvane::fuzz::EndedConn(), frame);
  auto f = ws::ReadFrame(reader);
  if (!fragmented && !allowed(opcode, payload.size())) {
    if (f || !f.error().Is(orvane::errors::Kind::kInvalid)) std::abort();
    return;
  }
  if (fragmented) {
    if (!f || f->opcode != ws::kOpPing || f->payload != "p") std::abort();
    f = ws::ReadFrame(reader);
  }
  if (!f || f->opcode != opcode || f->masked != masked || f->payload != payload) std::abort();
  // Nothing is left over.
  if (ws::ReadFrame(reader)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) roundTrip(in, (data[0] & 2) != 0);
  else decodeAll(in);
  return 0;
}
