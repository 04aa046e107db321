// The watch's rounds as steps on a loop (the
// header says which thread runs what). One step is under way at a time: a
// job on the pool, or a round's client waiting in tmux, or the retry timer.
// advance() runs after each step ends and starts the next one: a round, the
// check whether the session is still there, or, once stopping, the removal
// of the hooks.
#include "internal/tmux/watch.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <set>
#include <vector>

#include "internal/tmux/tmux.h"
#include "internal/util/util.h"
#include "loop/loop.h"
#include "loop/timer.h"
#include "proc/proc.h"

namespace orvane::tmux {
namespace {

using namespace std::chrono_literals;

// A stop whose signal tmux does not act on (a server that hangs) kills the
// waiting client after this.
constexpr auto kStopWaitMs = 3000ms;
// A wait that could not be made (tmux missing, refusing) is tried again after this.
constexpr auto kRetryWaitMs = 1000ms;
// A round's client that prints nothing for this long (a server that hangs)
// is given up on and killed: the pool's threads are bounded in time.
constexpr auto kReadWaitMs = std::chrono::duration_cast<std::chrono::milliseconds>(kTimeout);

// What a round's job on the pool brings back.
struct RoundRead {
  std::optional<Windows> windows;  // nullopt: tmux could not read them
  std::set<std::string> hooked;    // windows whose hooks it set
};

// The round client's output up to its end marker; nullopt when the client
// ended first (the session or the server gone) or went silent. Closes out.
std::optional<Windows> readRound(int out) {
  const auto deadline = std::chrono::steady_clock::now() + kReadWaitMs;
  std::vector<std::string> lines;
  std::string in;
  std::optional<Windows> read;
  char buf[4096];
  while (!read) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{out, POLLIN, 0};
    const int ready = left.count() > 0 ? poll(&p, 1, static_cast<int>(left.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    const ssize_t r = ::read(out, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    in.append(buf, static_cast<size_t>(r));
    size_t start = 0, nl;
    while (!read && (nl = in.find('\n', start)) != std::string::npos) {
      std::string line = in.substr(start, nl - start);
      start = nl + 1;
      if (line == kEndOfRead) read = ParseWindows(lines);
      else lines.push_back(std::move(line));
    }
    in.erase(0, start);
  }
  // Nothing more is printed once the read is done: the client only waits.
  close(out);
  return read;
}

// Reads the round and sets the hooks of windows new to the watch. What
// changed on a new window before its hooks were set is not in this read: the
// signal after them makes the next round read again. A window closed
// meanwhile fails the call; its window-unlinked hook makes a later round try
// the others again.
RoundRead roundJob(int out, const std::set<std::string>& hooked, const std::string& hook, const std::string& channel) {
  RoundRead r;
  r.windows = readRound(out);
  if (!r.windows) return r;
  std::set<std::string> fresh;
  for (const auto& id : r.windows->ids)
    if (!hooked.contains(id)) fresh.insert(id);
  if (fresh.empty()) return r;
  auto commands = WindowHooks(fresh, hook);
  commands.push_back({"wait-for", "-S", channel});
  if (RunSequence(commands)) r.hooked = std::move(fresh);
  return r;
}

}  // namespace

struct SessionWatch::State {
  State(loop::Loop& l, std::string s, WatchOptions o)
      : loop(l), session(std::move(s)), channel(WatchChannel(session)), hook(WatchHook(channel)),
        options(std::move(o)), timer(l.Io()) {}

  loop::Loop& loop;
  const std::string session, channel, hook;
  const WatchOptions options;
  loop::Timer timer;  // the retry, or the stop's kill

  bool gone = false;      // the SessionWatch was destroyed
  bool stopping = false;  // Stop was called
  bool ended = false;
  bool sessionHooked = false;
  bool hooksTried = false;  // for the round about to start
  std::set<std::string> hooked;  // windows whose hooks are set
  bool poolBusy = false;
  bool waiting = false;      // the retry timer runs
  bool roundFailed = false;  // the last round could not read
  pid_t waiter = -1;         // the round's client, until reaped
  std::function<void()> forgetExit;
  std::vector<std::function<void()>> done;
  Windows windows;
  uint64_t reports = 0;

  void advance(const std::shared_ptr<State>& self);
  void startRound(const std::shared_ptr<State>& self);
  void onExit();
  void publish(Windows w);
  void end(bool sessionGone);
  void stop(const std::shared_ptr<State>& self);
  // A job on the pool whose result comes back here unless the watch is gone.
  template <class Work, class Then>
  void onPool(const std::shared_ptr<State>& self, Work work, Then then) {
    poolBusy = true;
    loop.Compute(std::move(work), [self, then = std::move(then)](auto result) mutable {
      if (self->gone) return;
      self->poolBusy = false;
      then(std::move(result));
      self->advance(self);
    });
  }
};

void SessionWatch::State::advance(const std::shared_ptr<State>& self) {
  if (ended || poolBusy || waiting || waiter > 0) return;
  if (stopping) return stop(self);
  if (roundFailed) {
    roundFailed = false;
    onPool(self, [s = session] { return HasSession(s); }, [this, self](bool there) {
      if (!there) return end(true);
      // tmux could not be asked (missing, refusing): no busy loop.
      waiting = true;
      timer.After(kRetryWaitMs, [this, self] {
        waiting = false;
        advance(self);
      });
    });
    return;
  }
  // Tried once before each round until set; the round goes on without them.
  if (!sessionHooked && !hooksTried) {
    hooksTried = true;
    onPool(self, [s = session, h = hook] { return RunSequence(SessionHooks(s, h)).has_value(); },
           [this](bool ok) { sessionHooked = ok; });
    return;
  }
  hooksTried = false;
  startRound(self);
}

void SessionWatch::State::startRound(const std::shared_ptr<State>& self) {
  proc::StartOptions o;
  o.argv = RoundArgv(session, channel);
  auto child = proc::StartPiped(o);
  if (!child) {
    util::Debugf("[tmux] watch on %s: %s\n", session.c_str(), child.error().message.c_str());
    roundFailed = true;
    return advance(self);
  }
  close(child->in);
  waiter = child->pid;
  forgetExit = loop.WatchExit(waiter, [this, self] {
    if (!gone) onExit();
    if (!gone) advance(self);
  });
  onPool(self, [out = child->out, h = hooked, hk = hook, ch = channel] { return roundJob(out, h, hk, ch); },
         [this](RoundRead r) {
           if (!r.windows) {
             roundFailed = true;
             // A client that went silent is not waited for.
             if (waiter > 0) kill(waiter, SIGKILL);
             return;
           }
           hooked.insert(r.hooked.begin(), r.hooked.end());
           publish(std::move(*r.windows));
         });
}

void SessionWatch::State::onExit() {
  forgetExit = nullptr;
  (void)proc::Wait(waiter);  // exited already: reaps at once
  waiter = -1;
}

void SessionWatch::State::publish(Windows w) {
  windows = std::move(w);
  ++reports;
  if (!windows.current.empty() && options.currentWindow) options.currentWindow(windows.current);
}

void SessionWatch::State::end(bool sessionGone) {
  ended = true;
  if (sessionGone) {
    util::Debugf("[tmux] watch on %s: the session is gone\n", session.c_str());
    windows = Windows{};
    ++reports;
    if (options.ended) options.ended();
  }
  auto calls = std::move(done);
  for (auto& d : calls) d();
}

// Every step has ended: the hooks go, where the session still is.
void SessionWatch::State::stop(const std::shared_ptr<State>& self) {
  onPool(self,
         [s = session, h = hook, ids = hooked] {
           auto w = ReadWindows(s);
           if (!w) return false;
           // Only windows still there: one that is not would fail the rest of the call.
           std::set<std::string> still;
           for (const auto& id : w->ids)
             if (ids.contains(id)) still.insert(id);
           auto commands = UnsetHooks(SessionHooks(s, h));
           for (auto& c : UnsetHooks(WindowHooks(still, h))) commands.push_back(std::move(c));
           (void)RunSequence(commands);
           return true;
         },
         [this](bool) { end(false); });
}

SessionWatch::SessionWatch(loop::Loop& loop, std::string session, WatchOptions options)
    : state_(std::make_shared<State>(loop, std::move(session), std::move(options))) {
  state_->advance(state_);
}

SessionWatch::~SessionWatch() {
  State& s = *state_;
  s.gone = true;
  s.timer.Cancel();
  if (s.forgetExit) s.forgetExit();
  if (s.waiter > 0) {
    kill(s.waiter, SIGKILL);
    (void)proc::Wait(s.waiter);
  }
}

std::optional<std::pair<int, int>> SessionWatch::Size(std::string_view window) const {
  auto it = state_->windows.sizes.find(window);
  if (it == state_->windows.sizes.end()) return std::nullopt;
  return it->second;
}

uint64_t SessionWatch::Reports() const { return state_->reports; }

bool SessionWatch::Running() const { return !state_->ended; }

pid_t SessionWatch::WaiterPid() const { return state_->waiter; }

void SessionWatch::Stop(std::function<void()> done) {
  State& s = *state_;
  if (s.ended) {
    if (done) s.loop.Post(std::move(done));
    return;
  }
  if (done) s.done.push_back(std::move(done));
  if (s.stopping) return;
  s.stopping = true;
  if (s.waiting) {
    s.waiting = false;
    s.timer.Cancel();
  }
  if (s.waiter > 0) {
    // Signalled with nobody waiting yet, the channel stays signalled, so a
    // client about to wait returns at once as well.
    s.loop.Blocking([ch = s.channel] { (void)Run({"wait-for", "-S", ch}); });
    s.timer.After(kStopWaitMs, [st = state_.get()] {
      if (st->waiter <= 0) return;
      util::Debugf("[tmux] watch on %s: wait-for did not end; killing it\n", st->session.c_str());
      kill(st->waiter, SIGKILL);
    });
  }
  s.advance(state_);
}

}  // namespace orvane::tmux
