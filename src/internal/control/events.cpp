// /events: server-sent events. The stream opens with an "init" object built
// from the status, then relays every event line of the status bus as it
// comes, with a ": keepalive" comment whenever the keepalive interval passes.
//
// The daemon runs each connection on its own thread and calls readEvents
// whenever it can send more; readEvents blocks until there is something to
// send. While it waits it looks at the client's socket every
// kHangupCheckInterval, so a client that leaves is unsubscribed at once
// rather than at the next event or keepalive, and at the server's stopping
// flag, so that stopping the server does not wait for a quiet stream.
#include <microhttpd.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "internal/control/server_internal.h"
#include "jsonutil/jsonutil.h"

namespace orvane::control {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kHangupCheckInterval = std::chrono::milliseconds(100);
constexpr size_t kReadBlockBytes = 4096;

struct EventStream {
  Listener& l;
  int fd;
  queue::QueuePtr<std::string> events;
  std::string out;  // produced, not yet handed to the daemon
  size_t sent = 0;
  Clock::time_point nextKeepalive;
};

// True when the client has closed its end (or the socket failed).
bool peerGone(int fd) {
#ifdef POLLRDHUP
  pollfd p{fd, POLLRDHUP, 0};
  if (poll(&p, 1, 0) <= 0) return false;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
#else
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 0) <= 0) return false;
  if ((p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return true;
  char c;
  return recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
#endif
}

std::string dataLine(std::string_view json) {
  std::string s = "data: ";
  s += json;
  s += "\n\n";
  return s;
}

// Waits for the next thing to send. False when the stream is over: the
// client left, the server stops, or the subscription was closed.
bool produce(EventStream& s, bool& clientLeft) {
  for (;;) {
    if (s.l.stopping) return false;
    if (peerGone(s.fd)) {
      clientLeft = true;
      return false;
    }
    auto now = Clock::now();
    if (now >= s.nextKeepalive) {
      s.out = ": keepalive\n\n";
      s.nextKeepalive = now + s.l.keepalive;
      return true;
    }
    auto wait = std::min<Clock::duration>(kHangupCheckInterval, s.nextKeepalive - now);
    std::string line;
    switch (s.events->PopFor(line, wait)) {
      case queue::PopStatus::kItem:
        s.out = dataLine(line);
        return true;
      case queue::PopStatus::kClosed:
        return false;
      case queue::PopStatus::kTimeout:
        break;
    }
  }
}

ssize_t readEvents(void* cls, uint64_t /*pos*/, char* buf, size_t max) {
  auto& s = *static_cast<EventStream*>(cls);
  if (s.sent >= s.out.size()) {
    s.out.clear();
    s.sent = 0;
    bool clientLeft = false;
    if (!produce(s, clientLeft))
      return clientLeft ? MHD_CONTENT_READER_END_WITH_ERROR : MHD_CONTENT_READER_END_OF_STREAM;
  }
  size_t n = std::min(max, s.out.size() - s.sent);
  std::memcpy(buf, s.out.data() + s.sent, n);
  s.sent += n;
  return static_cast<ssize_t>(n);
}

void freeEvents(void* cls) {
  auto* s = static_cast<EventStream*>(cls);
  s->l.status.Unsubscribe(s->events);
  delete s;
}

}  // namespace

MHD_Response* NewEventStream(Listener& l, MHD_Connection* conn) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CONNECTION_FD);
  if (!info) return nullptr;

  // Subscribing before the snapshot loses nothing: an event that lands in
  // between is both in the snapshot and sent after it, which is harmless,
  // whereas the other order could drop a phase change for good.
  auto events = l.status.Subscribe();
  jsonutil::ordered_json init;
  {
    const types::StatusView v = l.status.Snapshot();
    // Keys in ascending order.
    init["panes"] = types::ToJson(v.Panes);
    init["phase"] = types::PhaseText(v.Phase);
    init["streamId"] = v.StreamID;
    init["type"] = "init";
    init["uptime"] = v.Uptime;
    init["viewers"] = v.Viewers;
  }
  auto* s = new EventStream{l, info->connect_fd, events, dataLine(jsonutil::Compact(init)), 0,
                            Clock::now() + l.keepalive};
  MHD_Response* resp =
      MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, kReadBlockBytes, readEvents, s, freeEvents);
  if (!resp) {
    freeEvents(s);
    return nullptr;
  }
  MHD_add_response_header(resp, MHD_HTTP_HEADER_CONTENT_TYPE, "text/event-stream");
  MHD_add_response_header(resp, MHD_HTTP_HEADER_CACHE_CONTROL, "no-cache");
  MHD_add_response_header(resp, MHD_HTTP_HEADER_CONNECTION, "keep-alive");
  return resp;
}

}  // namespace orvane::control
