// The EventPump: the thread that resumes the control server's suspended
// connections (server_internal.h says which are suspended and why).
//
// Threads: the pump's own thread polls and resumes what is due; the daemon's
// thread suspends (Suspend, Await) and takes the replies; a verdict's
// callback gives its answer from whichever thread answers, possibly after
// the server has stopped. They meet in State, under its one lock. Resuming
// under that lock is safe: MHD_resume_connection only marks the connection
// for the daemon's thread and wakes it, and Stop, which resumes whatever is
// left, runs before the daemon stops, so no resume reaches a daemon that has
// gone.
#include <microhttpd.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>

#include "internal/control/server_internal.h"

namespace orvane::control {
namespace {

// Only without a waker (no pipe could be made): how often the pump looks.
constexpr auto kCheckWithoutWaker = std::chrono::milliseconds(100);

// What poll(2) reports when a client leaves. POLLIN alone would also wake
// for bytes a client sends, again and again while they stay unread.
#ifdef POLLRDHUP
constexpr short kLeftEvents = POLLRDHUP;
#else
constexpr short kLeftEvents = POLLIN;
#endif

void setFlags(int fd) {
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

}  // namespace

bool PeerGone(int fd) {
#ifdef POLLRDHUP
  pollfd p{fd, POLLRDHUP, 0};
  if (poll(&p, 1, 0) <= 0) return false;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
#else
  // Without POLLRDHUP a readable socket is either the end or bytes the
  // client has no business sending while it waits: both end it.
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 0) <= 0) return false;
  return (p.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
#endif
}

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
  // and the pump looks at the connections after this.
  pending_.store(false);
}

struct EventPump::State {
  PumpWaker waker;
  std::mutex mu;  // guards stopped, streams, asks and every Ask's reply and suspended
  bool stopped = false;
  std::vector<EventStream*> streams;
  std::vector<std::shared_ptr<Ask>> asks;

  // mu held; a is suspended.
  void resume(Ask& a) {
    a.suspended = false;
    MHD_resume_connection(a.conn);
  }
};

EventPump::EventPump() : state_(std::make_shared<State>()), thread_([this] { run(); }) {}

EventPump::~EventPump() { Stop(); }

std::function<void()> EventPump::WakeFunc() const {
  return [st = state_] { st->waker.Wake(); };
}

bool EventPump::Suspend(EventStream* s) {
  {
    std::lock_guard<std::mutex> lk(state_->mu);
    if (state_->stopped) return false;
    state_->streams.push_back(s);
    MHD_suspend_connection(s->conn);
  }
  state_->waker.Wake();
  return true;
}

void EventPump::Forget(EventStream* s) {
  std::lock_guard<std::mutex> lk(state_->mu);
  std::erase(state_->streams, s);
}

std::optional<Reply> EventPump::Await(const std::shared_ptr<Ask>& a) {
  {
    std::lock_guard<std::mutex> lk(state_->mu);
    if (!a->reply && state_->stopped) a->reply = NoAnswer();
    if (a->reply) return a->reply;
    a->suspended = true;
    state_->asks.push_back(a);
    MHD_suspend_connection(a->conn);
  }
  state_->waker.Wake();
  return std::nullopt;
}

std::function<void(Reply)> EventPump::AnswerFunc(std::shared_ptr<Ask> a) const {
  return [st = state_, a = std::move(a)](Reply r) {
    {
      std::lock_guard<std::mutex> lk(st->mu);
      if (a->reply) return;
      a->reply = std::move(r);
      if (!a->suspended) return;
      st->resume(*a);
      std::erase(st->asks, a);
    }
    // Its socket leaves the pump's poll.
    st->waker.Wake();
  };
}

std::optional<Reply> EventPump::Take(Ask& a) {
  std::lock_guard<std::mutex> lk(state_->mu);
  return a.reply;
}

void EventPump::Stop() {
  {
    std::lock_guard<std::mutex> lk(state_->mu);
    if (state_->stopped) return;
    state_->stopped = true;
    for (EventStream* s : state_->streams) MHD_resume_connection(s->conn);
    state_->streams.clear();
    for (auto& a : state_->asks) {
      if (!a->reply) a->reply = NoAnswer();
      state_->resume(*a);
    }
    state_->asks.clear();
  }
  state_->waker.Wake();
  if (thread_.joinable()) thread_.join();
}

// Resumes what is due and lists the sockets to watch for their clients
// leaving; returns poll's timeout until the next deadline. mu held.
int EventPump::resumeDue(std::vector<pollfd>& fds) {
  State& st = *state_;
  const auto now = Clock::now();
  auto due = Clock::time_point::max();
  fds.assign(1, pollfd{st.waker.ReadFd(), POLLIN, 0});
  std::erase_if(st.streams, [&](EventStream* s) {
    if (WantsResume(*s, now)) {
      MHD_resume_connection(s->conn);
      return true;
    }
    fds.push_back(pollfd{s->fd, kLeftEvents, 0});
    due = std::min(due, s->nextKeepalive);
    return false;
  });
  std::erase_if(st.asks, [&](const std::shared_ptr<Ask>& a) {
    // A client that left is resumed without a reply: the router then
    // closes its connection.
    const bool late = now >= a->deadline;
    if (late || PeerGone(a->fd)) {
      if (late) a->reply = NoAnswer();
      st.resume(*a);
      return true;
    }
    fds.push_back(pollfd{a->fd, kLeftEvents, 0});
    due = std::min(due, a->deadline);
    return false;
  });
  if (st.waker.ReadFd() < 0 && fds.size() > 1) due = std::min(due, now + kCheckWithoutWaker);
  if (due == Clock::time_point::max()) return -1;
  auto wait = std::chrono::ceil<std::chrono::milliseconds>(due - now).count();
  return static_cast<int>(std::clamp<int64_t>(wait, 0, 1 << 30));
}

void EventPump::run() {
  std::vector<pollfd> fds;
  for (;;) {
    int timeoutMs = -1;
    {
      std::lock_guard<std::mutex> lk(state_->mu);
      if (state_->stopped) return;
      timeoutMs = resumeDue(fds);
    }
    // The sockets polled belong to suspended connections; one resumed and
    // closed meanwhile (its number perhaps reused) only wakes this loop once
    // more, and it then looks again.
    (void)poll(fds.data(), static_cast<nfds_t>(fds.size()), timeoutMs);
    state_->waker.Drain();
  }
}

}  // namespace orvane::control
