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
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iterator>

#include "internal/control/server_internal.h"
#include "jsonutil/jsonutil.h"

namespace orvane::control {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kReadBlockBytes = 4096;
// Only without a waker (no pipe could be made): how often the pump looks.
constexpr auto kCheckWithoutWaker = std::chrono::milliseconds(100);

// What poll(2) reports when a client leaves. POLLIN alone would also wake
// for bytes a client sends, again and again while they stay unread.
#ifdef POLLRDHUP
constexpr short kLeftEvents = POLLRDHUP;
#else
constexpr short kLeftEvents = POLLIN;
#endif

}  // namespace

struct EventStream {
  Listener& l;
  MHD_Connection* conn;
  int fd;
  queue::QueuePtr<std::string> events;
  std::string out;  // produced, not yet handed to the daemon
  size_t sent = 0;
  Clock::time_point nextKeepalive;
};

namespace {

// True when the client has closed its end (or the socket failed).
bool peerGone(int fd) {
#ifdef POLLRDHUP
  pollfd p{fd, POLLRDHUP, 0};
  if (poll(&p, 1, 0) <= 0) return false;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
#else
  // Without POLLRDHUP a readable socket is either the end or bytes the
  // client has no business sending on an event stream: both end it.
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 0) <= 0) return false;
  return (p.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
#endif
}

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
  if (peerGone(s.fd)) return Next::kClientLeft;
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

// Whether a suspended stream should be resumed: readEvents then has
// something to do (send, or end the stream).
bool wantsResume(EventStream& s, Clock::time_point now) {
  return s.l.stopping || now >= s.nextKeepalive || s.events->Size() > 0 || s.events->Closed() || peerGone(s.fd);
}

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

void setFlags(int fd) {
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

void freeEvents(void* cls) {
  auto* s = static_cast<EventStream*>(cls);
  s->l.pump->Forget(s);
  s->l.status.Unsubscribe(s->events);
  delete s;
}

}  // namespace

PumpWaker::PumpWaker() {
  if (pipe(fds_) != 0) {
    fds_[0] = fds_[1] = -1;
    return;
  }
  setFlags(fds_[0]);
  setFlags(fds_[1]);
}

PumpWaker::~PumpWaker() {
  for (int fd : fds_)
    if (fd >= 0) close(fd);
}

void PumpWaker::Wake() {
  if (fds_[1] < 0 || pending_.exchange(true)) return;
  const char c = 1;
  (void)!write(fds_[1], &c, 1);
}

void PumpWaker::Drain() {
  if (fds_[0] < 0) return;
  char buf[64];
  while (read(fds_[0], buf, sizeof buf) > 0) {
  }
  // Cleared after reading: a wake in between has queued its line already,
  // and the pump looks at the streams after this.
  pending_.store(false);
}

EventPump::EventPump() : thread_([this] { run(); }) {}

EventPump::~EventPump() { Stop(); }

std::function<void()> EventPump::WakeFunc() const {
  return [w = waker_] { w->Wake(); };
}

bool EventPump::Suspend(EventStream* s) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (stopped_) return false;
    suspended_.push_back(s);
    MHD_suspend_connection(s->conn);
  }
  waker_->Wake();
  return true;
}

void EventPump::Forget(EventStream* s) {
  std::lock_guard<std::mutex> lk(mu_);
  suspended_.erase(std::remove(suspended_.begin(), suspended_.end(), s), suspended_.end());
}

void EventPump::Stop() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (stopped_) return;
    stopped_ = true;
    for (EventStream* s : suspended_) MHD_resume_connection(s->conn);
    suspended_.clear();
  }
  waker_->Wake();
  if (thread_.joinable()) thread_.join();
}

void EventPump::run() {
  std::vector<pollfd> fds;
  for (;;) {
    int timeoutMs = -1;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (stopped_) return;
      const auto now = Clock::now();
      auto due = Clock::time_point::max();
      fds.assign(1, pollfd{waker_->ReadFd(), POLLIN, 0});
      for (auto it = suspended_.begin(); it != suspended_.end();) {
        EventStream& s = **it;
        if (wantsResume(s, now)) {
          MHD_resume_connection(s.conn);
          it = suspended_.erase(it);
          continue;
        }
        fds.push_back(pollfd{s.fd, kLeftEvents, 0});
        due = std::min(due, s.nextKeepalive);
        ++it;
      }
      if (waker_->ReadFd() < 0 && !suspended_.empty()) due = std::min(due, now + kCheckWithoutWaker);
      if (due != Clock::time_point::max()) {
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(due - now).count();
        timeoutMs = static_cast<int>(std::clamp<int64_t>(wait, 0, 1 << 30));
      }
    }
    // The sockets polled belong to suspended connections, which nobody but
    // this thread and Stop resumes; a number reused after Stop only wakes
    // this loop once more, and it then ends.
    (void)poll(fds.data(), static_cast<nfds_t>(fds.size()), timeoutMs);
    waker_->Drain();
  }
}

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
