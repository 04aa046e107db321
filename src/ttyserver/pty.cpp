#include "ttyserver/pty.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <thread>

#if defined(__APPLE__)
#include <util.h>
#elif defined(__linux__)
#include <pty.h>
#else
#include <libutil.h>
#endif

namespace orvane::ttyserver {

namespace {

constexpr auto kReapPoll = std::chrono::milliseconds(10);

// openpty gives descriptors without close-on-exec; until we set it, a fork on
// another thread would hand this session's terminal to another session's
// command. Opening and forking one at a time closes that window.
std::mutex fork_mu;

// Commands not yet reaped, for the server's exit.
std::mutex live_mu;
std::set<pid_t> live;  // guarded by live_mu

void forget(pid_t pid) {
  std::lock_guard<std::mutex> lk(live_mu);
  live.erase(pid);
}

}  // namespace

errors::Result<PtyChild> SpawnOnPty(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                    uint16_t columns, uint16_t rows) {
  if (argv.empty()) return errors::Fail("no command", errors::Kind::kInvalid);
  // Everything the child needs is built before fork: after it, only
  // async-signal-safe calls are allowed.
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);
  winsize ws{};
  ws.ws_col = columns;
  ws.ws_row = rows;

  std::lock_guard<std::mutex> lk(fork_mu);
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0)
    return errors::Fail("openpty: " + errors::Errno(errno));
  fcntl(master, F_SETFD, FD_CLOEXEC);
  fcntl(slave, F_SETFD, FD_CLOEXEC);
  pid_t pid = fork();
  if (pid < 0) {
    int err = errno;
    close(master);
    close(slave);
    return errors::Fail("fork: " + errors::Errno(err));
  }
  if (pid == 0) {
    setsid();
    ioctl(slave, TIOCSCTTY, 0);
    dup2(slave, 0);
    dup2(slave, 1);
    dup2(slave, 2);
    // The server ignores SIGPIPE and blocks the signals it waits for; the
    // command must start with the defaults, or `yes | head` never ends.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(cargv[0], cargv.data(), cenv.data());
    static const char msg[] = "orvane-ttyd: cannot run the command\r\n";
    (void)!write(2, msg, sizeof msg - 1);
    _exit(127);
  }
  close(slave);
  {
    std::lock_guard<std::mutex> live_lk(live_mu);
    live.insert(pid);
  }
  return PtyChild{pid, master};
}

errors::Status CloexecPipe(int fds[2]) {
#ifdef __linux__
  if (pipe2(fds, O_CLOEXEC) != 0) return errors::Fail("pipe: " + errors::Errno(errno));
#else
  std::lock_guard<std::mutex> lk(fork_mu);
  if (pipe(fds) != 0) return errors::Fail("pipe: " + errors::Errno(errno));
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#endif
  return {};
}

errors::Status SetWindowSize(int master, uint16_t columns, uint16_t rows) {
  winsize ws{};
  ws.ws_col = columns;
  ws.ws_row = rows;
  if (ioctl(master, TIOCSWINSZ, &ws) != 0) return errors::Fail("resize: " + errors::Errno(errno));
  return {};
}

void EndProcessGroup(pid_t pid, std::chrono::milliseconds grace) {
  // Until the leader is reaped its group id stays ours to signal. Hang up
  // first so the command can tidy up (tmux detaches its client), then kill
  // whatever of the group is left.
  kill(-pid, SIGHUP);
  auto deadline = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < deadline) {
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) break;
    if (info.si_pid == pid) break;
    std::this_thread::sleep_for(kReapPoll);
  }
  kill(-pid, SIGKILL);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  forget(pid);
}

bool ReapIfExited(pid_t pid) {
  if (waitpid(pid, nullptr, WNOHANG) != pid) return false;
  forget(pid);
  return true;
}

void EndAllProcessGroups(std::chrono::milliseconds grace) {
  std::set<pid_t> pids;
  {
    std::lock_guard<std::mutex> lk(live_mu);
    pids = live;
  }
  for (pid_t p : pids) kill(-p, SIGHUP);
  auto deadline = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < deadline) {
    bool any = false;
    for (pid_t p : pids) {
      siginfo_t info{};
      if (waitid(P_PID, static_cast<id_t>(p), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != p)
        any = true;
    }
    if (!any) break;
    std::this_thread::sleep_for(kReapPoll);
  }
  for (pid_t p : pids) kill(-p, SIGKILL);
}

}  // namespace orvane::ttyserver
