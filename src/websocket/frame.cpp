/*
 * Turns messages into WebSocket frames and the incoming byte stream back into messages. Outgoing
 * data goes through EncodeHeader and EncodeFrame into one string, which SendClose hands to a
 * single WriteAll. Incoming data is pulled by ReadFrame through a Reader, which also keeps a
 * half-received fragmented message from one call to the next, so one Reader has to serve a
 * connection for as long as frames are read. Protocol breaches go through failConnection and shut
 * the stream; plain read errors are returned with the socket left as it is.
 */
#include <array>
#include <cstring>

#include "websocket/websocket.h"

namespace orvane::websocket {

// The length takes the shortest of three forms: up to 125 in the second byte itself, up to 65535
// as the marker 126 and two bytes, beyond that as 127 and eight bytes, high byte first. A masked
// payload of 300 bytes gives 0xFE (0x80 | 126), 0x01, 0x2C and the four key bytes, so 8 is
// returned.
size_t EncodeHeader(uint8_t* out, uint8_t opcode, uint64_t payload_len, const uint8_t* mask_key) {
  size_t n = 0;
  out[n++] = static_cast<uint8_t>(0x80 | opcode);
  uint8_t mask_bit = mask_key ? 0x80 : 0;
  if (payload_len < 126) {
    out[n++] = static_cast<uint8_t>(mask_bit | payload_len);
  } else if (payload_len <= 0xFFFF) {
    out[n++] = static_cast<uint8_t>(mask_bit | 126);
    out[n++] = static_cast<uint8_t>(payload_len >> 8);
    out[n++] = static_cast<uint8_t>(payload_len);
  } else {
    out[n++] = static_cast<uint8_t>(mask_bit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out[n++] = static_cast<uint8_t>(payload_len >> shift);
  }
  if (mask_key) {
    std::memcpy(out + n, mask_key, 4);
    n += 4;
  }
  return n;
}

// XOR undoes itself, so the same call masks and unmasks.
void ApplyMask(uint8_t* data, size_t n, const uint8_t key[4], size_t offset) {
  uint8_t k[8];
  // The key is laid out twice, turned by the offset: offset 5 starts at key[1], giving key bytes
  // 1, 2, 3, 0, 1, 2, 3, 0. As 8 is a multiple of 4, this one pattern fits each following block of
  // eight.
  for (size_t i = 0; i < 8; ++i) k[i] = key[(offset + i) % 4];
  uint64_t k64;
  std::memcpy(&k64, k, 8);
  size_t i = 0;
  // Eight bytes at a time: every byte a browser types into the terminal server
  // comes masked.
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    // memcpy because data may sit at any alignment. Byte order does not matter, as the key word
    // was loaded the same way.
    std::memcpy(&w, data + i, 8);
    w ^= k64;
    std::memcpy(data + i, &w, 8);
  }
  // i is a multiple of 8 here, so the pattern goes on without a break: of 11 bytes, the last three
  // take k[0] to k[2].
  for (; i < n; ++i) data[i] ^= k[i % 8];
}

std::string EncodeFrame(uint8_t opcode, std::string_view payload, const uint8_t* mask_key) {
  uint8_t header[kMaxHeaderBytes];
  size_t hlen = EncodeHeader(header, opcode, payload.size(), mask_key);
  std::string frame;
  frame.resize(hlen + payload.size());
  std::memcpy(frame.data(), header, hlen);
  // An empty view may hold a null pointer, which memcpy must not get.
  if (!payload.empty()) std::memcpy(frame.data() + hlen, payload.data(), payload.size());
  // Masking works on the copy, so the caller's payload stays unchanged.
  if (mask_key) ApplyMask(reinterpret_cast<uint8_t*>(frame.data() + hlen), payload.size(), mask_key);
  return frame;
}

namespace {

// SHA-1 (FIPS 180-4) of the handshake's key alone: with it and base64 here,
// the terminal server answers upgrades without mapping libcrypto, which held
// about 3.5 MB of every terminal server's resident memory.
std::array<uint8_t, 20> sha1(std::string_view text) {
  uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  std::string msg(text);
  // Taken from text, since the length field must not count the padding added to msg.
  const uint64_t bits = static_cast<uint64_t>(text.size()) * 8;
  // Padding is a 0x80 byte, zeros up to 56 bytes past a multiple of 64, then the 8-byte bit count.
  // A 24-character key with the 36-character GUID is 60 bytes, leaving no room for the count in
  // the first block, so the message grows to 128 bytes and two blocks.
  msg.push_back(static_cast<char>(0x80));
  while (msg.size() % 64 != 56) msg.push_back('\0');
  for (int i = 7; i >= 0; --i) msg.push_back(static_cast<char>(bits >> (i * 8)));
  auto rotl = [](uint32_t x, int n) { return (x << n) | (x >> (32 - n)); };
  for (size_t off = 0; off < msg.size(); off += 64) {
    uint32_t w[80];
    for (int i = 0; i < 16; ++i) {
      const auto* b = reinterpret_cast<const unsigned char*>(msg.data() + off + i * 4);
      w[i] = uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | uint32_t{b[3]};
    }
    for (int i = 16; i < 80; ++i) w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; ++i) {
      uint32_t f, k;
      if (i < 20) {
        f = (b & c) | (~b & d), k = 0x5A827999;
      } else if (i < 40) {
        f = b ^ c ^ d, k = 0x6ED9EBA1;
      } else if (i < 60) {
        f = (b & c) | (b & d) | (c & d), k = 0x8F1BBCDC;
      } else {
        f = b ^ c ^ d, k = 0xCA62C1D6;
      }
      const uint32_t t = rotl(a, 5) + f + e + k + w[i];
      // The order matters: each variable takes its neighbour's old value before that neighbour is
      // overwritten, and t was worked out before the shift.
      e = d, d = c, c = rotl(b, 30), b = a, a = t;
    }
    h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e;
  }
  std::array<uint8_t, 20> out;
  // Words come out high byte first: byte 5 is h[1] >> 16.
  for (int i = 0; i < 20; ++i) out[i] = static_cast<uint8_t>(h[i / 4] >> (24 - 8 * (i % 4)));
  return out;
}

// Padded base64 of the digest, the layer's own for the same reason.
std::string base64(const uint8_t* in, size_t n) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < n; i += 3) {
    // Missing bytes of a short last group count as zero and their digits become '='. A 20-byte
    // digest ends in a group of two, giving 28 characters with one '='.
    const uint32_t v = uint32_t{in[i]} << 16 | (i + 1 < n ? uint32_t{in[i + 1]} << 8 : 0) |
                       (i + 2 < n ? uint32_t{in[i + 2]} : 0);
    out.push_back(kDigits[v >> 18 & 63]);
    out.push_back(kDigits[v >> 12 & 63]);
    out.push_back(i + 1 < n ? kDigits[v >> 6 & 63] : '=');
    out.push_back(i + 2 < n ? kDigits[v & 63] : '=');
  }
  return out;
}

}  // namespace

std::string AcceptKey(std::string_view client_key) {
  static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  // The key is hashed as the text the client sent, without decoding its base64.
  const auto digest = sha1(std::string(client_key) + std::string(kGuid));
  return base64(digest.data(), digest.size());
}

bool IsValidUTF8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size(), i = 0;
  // The first byte fixes the length and narrows the second byte's range; later bytes need only be
  // continuations. E2 82 AC passes as three bytes, while ED A0 80 fails because ED limits the
  // second byte to 9F.
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;  // overlong
      if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;  // overlong
      if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
      // Lands here for a stray continuation byte, for C0 and C1, which could only start overlong
      // forms, and for F5 and above.
      return false;
    }
    // The length test must come first: it rejects a sequence cut off by the end of text before p[i
    // + 1] is read.
    if (i + len > n || p[i + 1] < lo || p[i + 1] > hi) return false;
    for (size_t k = 2; k < len; ++k)
      if ((p[i + k] & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

errors::Status SendClose(Conn& conn, uint16_t code, std::string_view reason) {
  // The code goes high byte first: 1002 becomes 03 EA. These two bytes leave 123 for the reason
  // within a control frame's 125.
  std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  payload += reason;
  return conn.WriteAll(EncodeFrame(kOpClose, payload, nullptr));
}

namespace {

// Past a frame's first bytes, or inside a fragmented message, the stream
// ending means a cut frame or message.
errors::Error cut(errors::Error e) {
  // The match is on the exact text Reader gives a clean end, so the two must change together.
  // Timeouts and other errors pass through unchanged.
  if (e.Is(errors::Kind::kClosed) && e.message == "end of stream")
    return errors::New("unexpected end of stream", errors::Kind::kClosed);
  return e;
}

// Fails the connection as RFC 6455 asks: a close frame with the code, then
// the connection shut, so neither side reads on past the fault.
tl::unexpected<errors::Error> failConnection(Conn& conn, uint16_t code, std::string message) {
  (void)SendClose(conn, code, code == kCloseTooBig ? "message too big" : "protocol error");
  // Comes after the close frame, since nothing can be sent once the socket is shut down. A failed
  // send does not matter, as the connection ends either way.
  conn.Close();
  return errors::Fail(std::move(message), errors::Kind::kInvalid);
}

bool knownOpcode(uint8_t op) {
  return op == kOpContinuation || op == kOpText || op == kOpBinary || op == kOpClose || op == kOpPing ||
         op == kOpPong;
}

}  // namespace

errors::Result<Frame> ReadFrame(Reader& reader) {
  Conn& conn = reader.conn();
  for (;;) {
    // Between messages, the stream may end cleanly before the first byte; inside one, the same end
    // is an error.
    const bool inMessage = reader.message_opcode_ != 0;
    uint8_t head[2];
    if (auto st = reader.ReadFull(head, 2); !st)
      return tl::unexpected(inMessage ? cut(st.error()) : st.error());
    const bool fin = (head[0] & 0x80) != 0;
    const uint8_t opcode = head[0] & 0x0F;
    const bool control = (opcode & 0x08) != 0;
    const bool masked = (head[1] & 0x80) != 0;
    uint64_t len = head[1] & 0x7F;
    // No extension is ever negotiated, so no reserved bit may be set.
    if (head[0] & 0x70) return failConnection(conn, kCloseProtocolError, "ws protocol error: reserved bits set");
    if (!knownOpcode(opcode))
      return failConnection(conn, kCloseProtocolError, "ws protocol error: unknown opcode " + std::to_string(opcode));
    // len is still the raw 7-bit field, so the markers 126 and 127 are caught here too, before any
    // extended length is read.
    if (control && (!fin || len > 125))
      return failConnection(conn, kCloseProtocolError, "ws protocol error: fragmented or long control frame");
    if (opcode == kOpContinuation && !inMessage)
      return failConnection(conn, kCloseProtocolError, "ws protocol error: continuation without a message");
    if (!control && opcode != kOpContinuation && inMessage)
      return failConnection(conn, kCloseProtocolError, "ws protocol error: new message inside a fragmented one");
    if (len >= 126) {
      uint8_t ext[8];
      size_t n = len == 126 ? 2 : 8;
      if (auto st = reader.ReadFull(ext, n); !st) return tl::unexpected(cut(st.error()));
      len = 0;
      for (size_t i = 0; i < n; ++i) len = (len << 8) | ext[i];
    }
    const size_t before = opcode == kOpContinuation ? reader.message_.size() : 0;
    // Written as a subtraction because before + len could wrap for a huge announced length. before
    // cannot exceed the limit, as earlier fragments passed this same test: with 10 MiB gathered,
    // up to 6 MiB more is accepted.
    if (len > kMaxPayloadBytes - before)
      return failConnection(conn, kCloseTooBig,
                            (before ? "ws message too large: " + std::to_string(before) + " bytes and "
                                    : std::string("ws frame too large: ")) +
                                std::to_string(len) + " bytes (limit " + std::to_string(kMaxPayloadBytes) + ")");
    uint8_t key[4];
    if (masked) {
      if (auto st = reader.ReadFull(key, 4); !st) return tl::unexpected(cut(st.error()));
    }
    // A whole message or a control frame is read straight into the frame
    // handed out; fragments into the message being put together.
    const bool whole = control || (fin && opcode != kOpContinuation);
    Frame f{.opcode = opcode, .masked = masked};
    std::string& into = whole ? f.payload : reader.message_;
    // Growing the string keeps the earlier fragments, and the new one is read in behind them.
    into.resize(before + static_cast<size_t>(len));
    if (len > 0) {
      if (auto st = reader.ReadFull(into.data() + before, static_cast<size_t>(len)); !st)
        return tl::unexpected(cut(st.error()));
      // The key starts afresh with each frame, so the offset is zero even in the middle of a
      // message.
      if (masked) ApplyMask(reinterpret_cast<uint8_t*>(into.data() + before), static_cast<size_t>(len), key);
    }
    // A control frame leaves the message state in the Reader alone, so the next call carries on
    // with the fragments.
    if (whole) return f;
    if (opcode != kOpContinuation) {
      reader.message_opcode_ = opcode;
      reader.message_masked_ = masked;
    } else {
      // One unmasked fragment makes the whole message count as unmasked.
      reader.message_masked_ = reader.message_masked_ && masked;
    }
    if (!fin) continue;
    f.opcode = reader.message_opcode_;
    f.masked = reader.message_masked_;
    f.payload = std::move(reader.message_);
    // A moved-from string has no promised content, and the next first fragment relies on a fresh
    // start. Opcode 0 then marks that no message is under way.
    reader.message_ = std::string();
    reader.message_opcode_ = 0;
    return f;
  }
}

}  // namespace orvane::websocket
