// /events: server-sent events. The stream opens with an "init" object built
// from the status, then relays every event line of the status bus as it
// comes, with a ": keepalive" comment whenever the keepalive interval passes.
//
// The init object and the "status" lines carry everything the screens draw
// (types::StatusJSON), so a screen keeps one stream open instead of asking
// for the status again and again.
//
// The daemon calls readEvents from its one polling thread whenever it can
// send more. readEvents never waits: with nothing to send it suspends the
// connection and hands the stream to the EventPump, whose thread resumes it
// once there is something (an event, a keep-alive due), its client left or
// the server stops. A suspended connection is not watched by the daemon, so
// the pump watches its socket for the client leaving, and the stream's
// subscription wakes the pump when a line is queued.
#include <microhttpd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "internal/control/server_internal.h"
#include "jsonutil/jsonutil.h"

namespace orvane::control {
namespace {

constexpr size_t kReadBlockBytes = 4096;

std::string dataLine(std::string_view json) {
  std::string s = "data: ";
  s += json;
  s += "\n\n";
  return s;
}

enum class Next { kReady, kIdle, kEnd, kClientLeft };

// The next thing to send, without waiting: kIdle when there is nothing yet.
Next produce(EventStream& s) {
  if (s.l.stopping) return Next::kEnd;
  if (PeerGone(s.fd)) return Next::kClientLeft;
  auto now = Clock::now();
  if (now >= s.nextKeepalive) {
    s.out = ": keepalive\n\n";
    s.nextKeepalive = now + s.l.keepalive;
    return Next::kReady;
  }
  std::string line;
  switch (s.events->PopFor(line, std::chrono::milliseconds(0))) {
    case queue::PopStatus::kItem:
      s.out = dataLine(line);
      return Next::kReady;
    case queue::PopStatus::kClosed:
      return Next::kEnd;
    case queue::PopStatus::kTimeout:
      break;
  }
  return Next::kIdle;
}

}  // namespace

bool WantsResume(EventStream& s, Clock::time_point now) {
  return s.l.stopping || now >= s.nextKeepalive || s.events->Size() > 0 || s.events->Closed() || PeerGone(s.fd);
}

namespace {

ssize_t readEvents(void* cls, uint64_t /*pos*/, char* buf, size_t max) {
  auto& s = *static_cast<EventStream*>(cls);
  if (s.sent >= s.out.size()) {
    s.out.clear();
    s.sent = 0;
    switch (produce(s)) {
      case Next::kReady:
        break;
      case Next::kIdle:
        // Nothing sent; the daemon calls again once the pump resumes us (at
        // once when the pump has stopped, and then the stream ends).
        (void)s.l.pump->Suspend(&s);
        return 0;
      case Next::kEnd:
        return MHD_CONTENT_READER_END_OF_STREAM;
      case Next::kClientLeft:
        return MHD_CONTENT_READER_END_WITH_ERROR;
    }
  }
  size_t n = std::min(max, s.out.size() - s.sent);
  std::memcpy(buf, s.out.data() + s.sent, n);
  s.sent += n;
  return static_cast<ssize_t>(n);
}

void freeEvents(void* cls) {
  auto* s = static_cast<EventStream*>(cls);
  s->l.pump->Forget(s);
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
  auto events = l.status.Subscribe(types::Subscription{.status = true, .wake = l.pump->WakeFunc()});
  const std::string init = jsonutil::Compact(types::StatusJSON(l.status.Snapshot(), "init"));
  auto* s = new EventStream{l, conn, info->connect_fd, events, dataLine(init), 0, Clock::now() + l.keepalive};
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
