// The signal handlers here may run on any thread at any moment, so what they
// touch is plain static data and what they call is async-signal-safe
// (tcsetattr, write, sigaction, raise).
#include "termui/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>

namespace orvane::termui::detail {
namespace {

// How long a lone ESC waits for the rest of an escape sequence.
constexpr auto kEscTimeoutMs = 50;

constexpr int kFatalSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGSEGV,
                                 SIGABRT, SIGBUS, SIGFPE, SIGILL};
constexpr size_t kNumFatal = sizeof(kFatalSignals) / sizeof(kFatalSignals[0]);

// The one guarded terminal of the process; written only while no handler of
// ours is installed (before install, after uninstall), read by the handlers.
struct GuardState {
  volatile sig_atomic_t active = 0;
  int tty_fd = -1;
  bool has_termios = false;
  struct termios saved {};
  int cursor_fd = -1;
  int resize_w = -1;
  struct sigaction old_fatal[kNumFatal] {};
  bool installed_fatal[kNumFatal] = {};
  struct sigaction old_winch {};
};
GuardState g;
std::atomic<bool> g_in_use{false};
std::once_flag g_atexit_once;

void restoreTerminal() {
  if (!g.active) return;
  g.active = 0;
  if (g.has_termios) tcsetattr(g.tty_fd, TCSANOW, &g.saved);
  if (g.cursor_fd >= 0) {
    ssize_t r = write(g.cursor_fd, "\x1b[?25h", 6);
    (void)r;
  }
}

void onFatalSignal(int sig) {
  int saved = errno;
  restoreTerminal();
  for (size_t i = 0; i < kNumFatal; ++i) {
    if (kFatalSignals[i] == sig && g.installed_fatal[i]) {
      sigaction(sig, &g.old_fatal[i], nullptr);
      g.installed_fatal[i] = false;
    }
  }
  errno = saved;
  // The signal is blocked while this handler runs, so it reaches the previous
  // handler (or the default action) as soon as we return; a fault re-faults.
  raise(sig);
}

void onResize(int) {
  int saved = errno;
  if (g.resize_w >= 0) {
    ssize_t r = write(g.resize_w, "w", 1);
    (void)r;
  }
  errno = saved;
}

bool makePipe(int& r, int& w) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  for (int fd : fds) {
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  r = fds[0];
  w = fds[1];
  return true;
}

void closeFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

std::optional<Size> QuerySize(int fd) {
  struct winsize ws {};
  if (fd < 0 || ioctl(fd, TIOCGWINSZ, &ws) != 0) return std::nullopt;
  return Size{ws.ws_col, ws.ws_row};
}

errors::Result<std::unique_ptr<TerminalGuard>> TerminalGuard::Acquire(int raw_fd, int cursor_fd) {
  bool expected = false;
  if (!g_in_use.compare_exchange_strong(expected, true))
    return errors::Fail("terminal already in use by another program");
  std::unique_ptr<TerminalGuard> guard(new TerminalGuard());
  if (!makePipe(guard->resize_r_, guard->resize_w_)) {
    g_in_use = false;
    return errors::Fail("failed to create resize pipe: " + errors::Errno(errno));
  }

  g.tty_fd = -1;
  g.has_termios = false;
  if (raw_fd >= 0 && isatty(raw_fd)) {
    if (tcgetattr(raw_fd, &g.saved) != 0) {
      int err = errno;
      closeFd(guard->resize_r_);
      closeFd(guard->resize_w_);
      g_in_use = false;
      return errors::Fail("failed to read terminal settings: " + errors::Errno(err));
    }
    g.tty_fd = raw_fd;
    g.has_termios = true;
  }
  g.cursor_fd = cursor_fd;
  g.resize_w = guard->resize_w_;
  std::call_once(g_atexit_once, [] { std::atexit(restoreTerminal); });

  // Handlers first, so that no moment exists in which the terminal is raw and
  // a signal would leave it so.
  for (size_t i = 0; i < kNumFatal; ++i) {
    struct sigaction old {};
    sigaction(kFatalSignals[i], nullptr, &old);
    // A signal the process ignores stays ignored: it cannot end the process.
    if (old.sa_handler == SIG_IGN && !(old.sa_flags & SA_SIGINFO)) {
      g.installed_fatal[i] = false;
      continue;
    }
    struct sigaction sa {};
    sa.sa_handler = onFatalSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    g.old_fatal[i] = old;
    g.installed_fatal[i] = true;
    sigaction(kFatalSignals[i], &sa, nullptr);
  }
  struct sigaction winch {};
  winch.sa_handler = onResize;
  sigemptyset(&winch.sa_mask);
  winch.sa_flags = SA_RESTART;
  sigaction(SIGWINCH, &winch, &g.old_winch);

  g.active = 1;
  if (g.has_termios) {
    struct termios raw = g.saved;
    cfmakeraw(&raw);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(raw_fd, TCSANOW, &raw) != 0) {
      int err = errno;
      guard->Restore();
      return errors::Fail("failed to enter raw mode: " + errors::Errno(err));
    }
  }
  return guard;
}

void TerminalGuard::Restore() {
  if (restored_) return;
  restored_ = true;
  restoreTerminal();
  for (size_t i = 0; i < kNumFatal; ++i) {
    if (g.installed_fatal[i]) {
      g.installed_fatal[i] = false;
      sigaction(kFatalSignals[i], &g.old_fatal[i], nullptr);
    }
  }
  sigaction(SIGWINCH, &g.old_winch, nullptr);
  g.resize_w = -1;
  closeFd(resize_r_);
  closeFd(resize_w_);
  g_in_use = false;
}

TerminalGuard::~TerminalGuard() { Restore(); }

errors::Result<std::unique_ptr<InputReader>> InputReader::Start(int in_fd, int resize_fd,
                                                                Callbacks cb) {
  std::unique_ptr<InputReader> r(new InputReader());
  r->in_fd_ = in_fd;
  r->resize_fd_ = resize_fd;
  r->cb_ = std::move(cb);
  if (!makePipe(r->stop_r_, r->stop_w_))
    return errors::Fail("failed to create input stop pipe: " + errors::Errno(errno));
  r->thread_ = std::thread([p = r.get()] { p->run(); });
  return r;
}

void InputReader::Stop() {
  if (thread_.joinable()) {
    ssize_t w = write(stop_w_, "x", 1);
    (void)w;
    thread_.join();
  }
  closeFd(stop_r_);
  closeFd(stop_w_);
}

InputReader::~InputReader() { Stop(); }

void InputReader::run() {
  bool tty = in_fd_ >= 0 && isatty(in_fd_);
  int in = in_fd_;
  char buf[4096];
  while (true) {
    struct pollfd fds[3];
    nfds_t n = 0;
    fds[n++] = {stop_r_, POLLIN, 0};
    int inIdx = -1, rsIdx = -1;
    if (in >= 0) inIdx = static_cast<int>(n), fds[n++] = {in, POLLIN, 0};
    if (resize_fd_ >= 0) rsIdx = static_cast<int>(n), fds[n++] = {resize_fd_, POLLIN, 0};
    int timeout = parser_.Pending() ? kEscTimeoutMs : -1;
    int rc = poll(fds, n, timeout);
    if (rc < 0) {
      if (errno == EINTR) continue;
      if (cb_.on_end) cb_.on_end(errors::New("input: poll failed: " + errors::Errno(errno)));
      return;
    }
    if (rc == 0) {
      for (auto& k : parser_.Flush()) cb_.on_key(std::move(k));
      continue;
    }
    if (fds[0].revents) return;
    if (rsIdx >= 0 && fds[rsIdx].revents) {
      while (read(resize_fd_, buf, sizeof buf) > 0) {
      }
      if (cb_.on_resize) cb_.on_resize();
    }
    if (inIdx >= 0 && fds[inIdx].revents) {
      ssize_t got = read(in, buf, sizeof buf);
      if (got > 0) {
        for (auto& k : parser_.Feed(std::string_view(buf, static_cast<size_t>(got))))
          cb_.on_key(std::move(k));
      } else if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
        continue;
      } else {
        for (auto& k : parser_.Flush()) cb_.on_key(std::move(k));
        if (tty) {
          std::string why = got == 0 ? "end of input" : errors::Errno(errno);
          if (cb_.on_end) cb_.on_end(errors::New("terminal closed: " + why, errors::Kind::kClosed));
          return;
        }
        in = -1;  // a pipe ran dry: no more keys, the program goes on
      }
    }
  }
}

}  // namespace orvane::termui::detail

namespace orvane::termui {

void RestoreTerminal() { detail::restoreTerminal(); }

}  // namespace orvane::termui
