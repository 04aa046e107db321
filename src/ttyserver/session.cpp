// Two threads per client. This one (the HTTP server's connection thread)
// reads the client's frames: the init object, resizes, pings and the close.
// The pump, started once the command runs, owns the command: it moves its
// output to the client, pings every kPingInterval and, whichever side ended
// the session, ends and reaps the command's process group. They meet through
// `stop` (the client went; a byte on the wake pipe interrupts the pump's
// poll) and through the socket (the command went; the pump shuts it down, so
// the read here ends). Both write frames; Conn keeps each frame whole.
#include "ttyserver/session.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "jsonutil/jsonutil.h"
#include "ttyserver/pty.h"

namespace orvane::ttyserver {

namespace {

namespace ws = websocket;
using Clock = std::chrono::steady_clock;

constexpr auto kPingInterval = std::chrono::seconds(5);
// How often the pump looks whether the command exited while something else
// (a background job) keeps the terminal open.
constexpr auto kExitCheckInterval = std::chrono::milliseconds(250);
// Time the command gets to leave after its hang-up before it is killed.
constexpr auto kHangupGrace = std::chrono::milliseconds(1000);
// One read from the terminal becomes one frame: big reads, few frames.
constexpr size_t kReadBytes = 64 * 1024;
constexpr uint16_t kDefaultColumns = 80, kDefaultRows = 24;
// A client that opened the WebSocket must send its init object within this;
// otherwise it only holds a thread.
constexpr auto kInitTimeout = std::chrono::seconds(10);

using ws::kCloseInternal;
using ws::kCloseInvalidData;
using ws::kCloseNormal;
using ws::kClosePolicy;
using ws::kCloseProtocolError;
using ws::kCloseUnsupported;

// Whether a peer may send this code in a close frame: the codes RFC 6455 and
// its registry define for use on the wire, and the private range.
bool sendableCloseCode(uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

errors::Status sendBinary(ws::Conn& conn, std::string_view payload) {
  return conn.WriteAll(ws::EncodeFrame(ws::kOpBinary, payload, nullptr));
}

// columns and rows of a JSON object, when both are usable terminal sizes.
bool readSize(std::string_view json, uint16_t& columns, uint16_t& rows) {
  auto j = jsonutil::Parse(json);
  if (!j || !j->is_object()) return false;
  int64_t c = jsonutil::Int(*j, "columns"), r = jsonutil::Int(*j, "rows");
  if (c < 1 || r < 1 || c > 0xFFFF || r > 0xFFFF) return false;
  columns = static_cast<uint16_t>(c);
  rows = static_cast<uint16_t>(r);
  return true;
}

struct Pump {
  ws::Conn& conn;
  PtyChild child;
  int wake_read;
  std::atomic<bool>& stop;

  void run() {
    // Room before the data for the frame header and the "0" type byte, so
    // each frame goes out in one write without copying the output.
    constexpr size_t kRoom = ws::kMaxHeaderBytes + 2;
    std::vector<uint8_t> buf(kRoom + kReadBytes);
    fcntl(child.master, F_SETFL, fcntl(child.master, F_GETFL) | O_NONBLOCK);
    auto next_ping = Clock::now() + kPingInterval;
    bool exited = false;  // the command ended by itself and is reaped
    bool drained = true;  // the last read found the terminal empty
    for (;;) {
      auto now = Clock::now();
      if (now >= next_ping) {
        if (!conn.WriteAll(ws::EncodeFrame(ws::kOpPing, "", nullptr))) break;
        next_ping = now + kPingInterval;
      }
      // While output flows, read straight away; wait only once it is drained.
      if (drained) {
        auto wait = std::min<Clock::duration>(next_ping - now, kExitCheckInterval);
        pollfd fds[2] = {{child.master, POLLIN, 0}, {wake_read, POLLIN, 0}};
        int n = poll(fds, 2, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
        if (n < 0 && errno != EINTR) break;
        if (stop.load()) break;
        if (n == 0) {
          if (ReapIfExited(child.pid)) {
            exited = true;
            break;
          }
          continue;
        }
        if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      } else if (stop.load()) {
        break;
      }
      // A terminal hands out at most a few KiB per read; take what is already
      // there, without waiting for more, so busy output goes in fewer frames.
      size_t got = 0;
      bool ended = false;
      drained = false;
      while (got < kReadBytes) {
        ssize_t r = read(child.master, buf.data() + kRoom + got, kReadBytes - got);
        if (r > 0) {
          got += static_cast<size_t>(r);
          continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && errno == EAGAIN) {
          drained = true;
        } else {
          ended = true;  // EIO: every holder of the terminal's other side is gone
        }
        break;
      }
      if (got > 0) {
        uint8_t* type = buf.data() + kRoom - 1;
        *type = '0';
        uint8_t header[ws::kMaxHeaderBytes];
        size_t hlen = ws::EncodeHeader(header, ws::kOpBinary, got + 1, nullptr);
        std::memcpy(type - hlen, header, hlen);
        if (!conn.WriteAll(std::string_view(reinterpret_cast<char*>(type - hlen), hlen + 1 + got))) break;
      }
      if (ended) break;
    }
    // When the command ended (or the client cannot be written), this cuts
    // the connection as ttyd does, without a close frame.
    conn.Close();
    if (!exited) EndProcessGroup(child.pid, kHangupGrace);
  }
};

}  // namespace

ClientStep ReadClientFrame(const ws::Frame& f, bool started) {
  auto close = [](uint16_t code, std::string reason) {
    return ClientStep{.kind = ClientStep::kClose, .closeCode = code, .reason = std::move(reason)};
  };
  if (!f.masked) return close(kCloseProtocolError, "client frames must be masked");
  if (f.opcode >= ws::kOpClose) {
    if (f.opcode == ws::kOpPing) return ClientStep{.kind = ClientStep::kPong};
    if (f.opcode != ws::kOpClose) return ClientStep{};
    // Answer with the client's code, as the closing handshake asks, unless
    // that code is not one a peer may send (a protocol error then).
    if (f.payload.empty()) return close(kCloseNormal, "");
    if (f.payload.size() == 1) return close(kCloseProtocolError, "invalid close frame");
    auto code = static_cast<uint16_t>((static_cast<uint8_t>(f.payload[0]) << 8) |
                                      static_cast<uint8_t>(f.payload[1]));
    if (!sendableCloseCode(code)) return close(kCloseProtocolError, "invalid close code");
    if (!ws::IsValidUTF8(std::string_view(f.payload).substr(2))) return close(kCloseInvalidData, "invalid utf-8");
    return close(code, "");
  }
  if (f.opcode == ws::kOpText && !ws::IsValidUTF8(f.payload)) return close(kCloseInvalidData, "invalid utf-8");
  if (f.opcode != ws::kOpText && f.opcode != ws::kOpBinary) return ClientStep{};
  if (f.payload.empty()) return ClientStep{};

  if (!started) {
    // Nothing runs until the init object arrives; input and resizes before
    // it have nothing to act on (as with ttyd). Anything else is no ttyd
    // client: a text that is not the JSON object the protocol asks for
    // (1007), a message of no known kind (1003).
    if (f.payload[0] == '0' || f.payload[0] == '1') return ClientStep{};
    if (f.payload[0] != '{') return close(kCloseUnsupported, "init object expected");
    auto init = jsonutil::Parse(f.payload);
    if (!init || !init->is_object()) return close(kCloseInvalidData, "invalid init object");
    ClientStep step{.kind = ClientStep::kStart, .columns = kDefaultColumns, .rows = kDefaultRows};
    readSize(f.payload, step.columns, step.rows);
    return step;
  }
  if (f.payload[0] == '1') {  // resize
    ClientStep step{.kind = ClientStep::kResize};
    if (readSize(std::string_view(f.payload).substr(1), step.columns, step.rows)) return step;
  }
  // '0' is input: read-only, like ttyd without --writable.
  return ClientStep{};
}

void RunSession(ws::ConnPtr conn, std::string_view already_read, const SessionConfig& config) {
  ws::Reader reader(conn, already_read);
  PtyChild child;
  int wake[2] = {-1, -1};
  std::atomic<bool> stop{false};
  std::thread pump;

  conn->SetDeadline(Clock::now() + kInitTimeout);
  for (bool end = false; !end;) {
    auto f = ws::ReadFrame(reader);
    if (!f) {
      // A frame the protocol forbids, or too big, has had its close frame
      // from ReadFrame already.
      if (f.error().Is(errors::Kind::kTimeout)) {
        conn->SetDeadline(std::nullopt);  // the close frame itself must go out
        (void)ws::SendClose(*conn, kClosePolicy, "no init object in time");
      }
      break;
    }
    ClientStep step = ReadClientFrame(*f, pump.joinable());
    switch (step.kind) {
      case ClientStep::kIgnore:
        break;
      case ClientStep::kPong:
        (void)conn->WriteAll(ws::EncodeFrame(ws::kOpPong, f->payload, nullptr));
        break;
      case ClientStep::kClose:
        (void)ws::SendClose(*conn, step.closeCode, step.reason);
        end = true;
        break;
      case ClientStep::kResize:
        (void)SetWindowSize(child.master, step.columns, step.rows);
        break;
      case ClientStep::kStart: {
        conn->SetDeadline(std::nullopt);  // before the pump shares the connection
        auto spawned = SpawnOnPty(config.argv, config.env, step.columns, step.rows);
        if (!spawned) {
          (void)ws::SendClose(*conn, kCloseInternal, "cannot start the command");
          end = true;
          break;
        }
        child = *spawned;
        if (!CloexecPipe(wake)) {
          wake[0] = wake[1] = -1;
          (void)ws::SendClose(*conn, kCloseInternal, "out of resources");
          EndProcessGroup(child.pid, kHangupGrace);
          close(child.master);
          child = {};
          end = true;
          break;
        }
        // ttyd's greeting: window title, then the client's options.
        if (!sendBinary(*conn, "1" + config.title) || !sendBinary(*conn, "2{}")) {
          // The pump still starts: it ends the command on its way out.
          stop = true;
        }
        pump = std::thread([&conn, &stop, c = child, w = wake[0]] {
          Pump{*conn, c, w, stop}.run();
        });
        if (stop.load()) end = true;
        break;
      }
    }
  }

  stop = true;
  conn->Close();
  if (pump.joinable()) {
    (void)!write(wake[1], "x", 1);
    pump.join();
  }
  if (child.master >= 0) close(child.master);
  for (int fd : wake)
    if (fd >= 0) close(fd);
}

}  // namespace orvane::ttyserver
