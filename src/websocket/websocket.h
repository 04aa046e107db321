// The WebSocket (RFC 6455) frame codec and the server end of a connection,
// for orvane-ttyd (its tests and fuzz targets drive the same code): a byte
// stream over an upgraded socket, single unmasked frames out, whole messages
// in (fragments are put together; control frames between them come out as
// they arrive). No extensions, no automatic answers to control frames: the
// caller decides. The opening handshake belongs to the HTTP server that
// hands the socket over; AcceptKey is its one piece here.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "errors/errors.h"

namespace orvane::websocket {

inline constexpr uint8_t kOpContinuation = 0;
inline constexpr uint8_t kOpText = 1;
inline constexpr uint8_t kOpBinary = 2;
inline constexpr uint8_t kOpClose = 8;
inline constexpr uint8_t kOpPing = 9;
inline constexpr uint8_t kOpPong = 10;

// Close codes of RFC 6455.
inline constexpr uint16_t kCloseNormal = 1000;
inline constexpr uint16_t kCloseProtocolError = 1002;
inline constexpr uint16_t kCloseUnsupported = 1003;
inline constexpr uint16_t kCloseInvalidData = 1007;
inline constexpr uint16_t kClosePolicy = 1008;
inline constexpr uint16_t kCloseTooBig = 1009;
inline constexpr uint16_t kCloseInternal = 1011;

// A peer may announce up to 2^63 bytes; a frame above this, or a fragmented
// message whose fragments add up to more, is refused before a byte of it is
// allocated.
inline constexpr uint64_t kMaxPayloadBytes = 16u << 20;
inline constexpr size_t kReaderBufferBytes = 4096;
// The longest a frame header can be: 2 + 8 (length) + 4 (masking key).
inline constexpr size_t kMaxHeaderBytes = 14;

// A byte stream to one peer over a stream socket. Any number of threads may
// write (each WriteAll reaches the peer whole, never interleaved) while one
// thread reads. Close may be called from any thread to end the stream, which
// also wakes a reader blocked in ReadSome.
class Conn {
 public:
  // Takes a connected stream socket. With owns_fd the descriptor is closed
  // with the Conn; otherwise someone else closes it (e.g. an HTTP server that
  // handed over an upgraded socket).
  static std::shared_ptr<Conn> Adopt(int fd, bool owns_fd);
  // Internal: Adopt makes the socket blocking first.
  Conn(int fd, bool owns_fd);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  errors::Status WriteAll(std::string_view data);
  // Reads up to n bytes; 0 means the peer ended the stream.
  errors::Result<size_t> ReadSome(void* buf, size_t n);
  // Shuts the socket down in both directions (idempotent, thread-safe).
  void Close();
  // Reads and writes give up with a timeout error after this point; unset
  // waits for ever. Only touched while a single thread owns the Conn.
  void SetDeadline(std::optional<std::chrono::steady_clock::time_point> d) { deadline_ = d; }

 private:
  errors::Status writeLocked(std::string_view data);
  errors::Status waitFor(short events);

  int fd_;
  bool owns_fd_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::mutex write_mu_;  // held for one whole WriteAll: frames never interleave
};
using ConnPtr = std::shared_ptr<Conn>;

struct Frame;

// A buffered reader over a Conn. Reads larger than its buffer go straight
// into the caller's memory, so big frames cost no extra copy.
class Reader {
 public:
  // already_read: bytes of the stream that someone read before us.
  explicit Reader(ConnPtr conn, std::string_view already_read = {}, size_t size = kReaderBufferBytes);

  // Fills buf with exactly n bytes. At the end of the stream the error has
  // kind kClosed: "end of stream" when nothing was read, else "unexpected end
  // of stream".
  errors::Status ReadFull(void* buf, size_t n);
  Conn& conn() { return *conn_; }

 private:
  errors::Status fill();
  friend errors::Result<Frame> ReadFrame(Reader& reader);

  ConnPtr conn_;
  std::string buf_;
  size_t start_ = 0;
  size_t end_ = 0;
  // A fragmented message under way (ReadFrame's): its opcode, 0 when there
  // is none, whether every fragment was masked, and the payload so far.
  uint8_t message_opcode_ = 0;
  bool message_masked_ = false;
  std::string message_;
};

// A control frame, or a whole data message (all its fragments).
struct Frame {
  uint8_t opcode = 0;
  bool masked = false;  // whether the peer masked it (clients must, servers must not)
  std::string payload;
};

// A close frame with code and reason, unmasked (this end is the server).
errors::Status SendClose(Conn& conn, uint16_t code, std::string_view reason);

// Reads the next control frame or whole data message, unmasking what the peer
// masked. A fragmented message is put together across calls: a control frame
// between its fragments is returned at once and the message after it. What
// the protocol forbids (reserved bits with no extension negotiated, an
// unknown opcode, a fragmented or long control frame, a continuation with no
// message to continue, a new message inside a fragmented one) fails the
// connection: a close frame with 1002 goes out, the connection is shut and
// the error has kind kInvalid. So does a frame or message longer than
// kMaxPayloadBytes, with 1009.
errors::Result<Frame> ReadFrame(Reader& reader);

// --- Codec pieces ---

// Writes the header of a final frame into out (at least kMaxHeaderBytes) and
// returns its length. With mask_key the mask bit is set and the key follows.
size_t EncodeHeader(uint8_t* out, uint8_t opcode, uint64_t payload_len, const uint8_t* mask_key);
// XORs data with key, starting at key byte offset % 4.
void ApplyMask(uint8_t* data, size_t n, const uint8_t key[4], size_t offset = 0);
// A whole final frame, masked with mask_key (what a client sends; tests and
// fuzz targets play the client) or unmasked when it is null (a server).
std::string EncodeFrame(uint8_t opcode, std::string_view payload, const uint8_t* mask_key);
// Sec-WebSocket-Accept for a client's Sec-WebSocket-Key.
std::string AcceptKey(std::string_view client_key);
// Whether text is well-formed UTF-8 (what a text frame must carry): no
// overlong forms, no surrogates, nothing above U+10FFFF.
bool IsValidUTF8(std::string_view text);

}  // namespace orvane::websocket
