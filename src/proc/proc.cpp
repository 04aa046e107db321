#include "proc/proc.h"

#include "config/config.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace orvane::proc {
namespace {

using errors::Errno;
using errors::Fail;

// A pipe end a child of another thread inherits keeps the reader of this
// one from ever seeing the end of the output: a tmux client that waits on a
// channel would hold a concurrent Run's pipe open until the wait ends. The
// pipe is born close-on-exec where the system can do that in one call; on
// macOS, which cannot, spawn closes every descriptor it does not hand over.
bool makePipe(int fds[2]) {
#if defined(__APPLE__)
  if (pipe(fds) != 0) return false;
  for (int i = 0; i < 2; ++i) fcntl(fds[i], F_SETFD, FD_CLOEXEC);
  return true;
#else
  return pipe2(fds, O_CLOEXEC) == 0;
#endif
}

void closeFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

struct CStrings {
  std::vector<std::string> store;
  std::vector<char*> ptrs;
  explicit CStrings(std::vector<std::string> v) : store(std::move(v)) {
    for (auto& s : store) ptrs.push_back(s.data());
    ptrs.push_back(nullptr);
  }
  // ptrs point into store's strings, which a move keeps in place and a copy would not.
  CStrings(const CStrings&) = delete;
  CStrings& operator=(const CStrings&) = delete;
  CStrings(CStrings&&) = default;
  CStrings& operator=(CStrings&&) = default;
};

struct Launch {
  std::string path;
  CStrings argv;
  CStrings envp;
  std::string dir;
  int in = -1, out = -1, err = -1;  // become 0, 1, 2 in the child
  bool new_process_group = false;
};

// Starts the program with posix_spawn, which does not copy the parent's
// address space as fork does: the orchestrator starts tmux several times a
// second and for every keystroke a viewer types, from a process with many
// threads and tens of megabytes mapped. An exec or chdir failure comes back as
// posix_spawn's result.
errors::Result<pid_t> spawn(const Launch& l) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  if (l.in >= 0) posix_spawn_file_actions_adddup2(&actions, l.in, 0);
  if (l.out >= 0) posix_spawn_file_actions_adddup2(&actions, l.out, 1);
  if (l.err >= 0) posix_spawn_file_actions_adddup2(&actions, l.err, 2);
  if (!l.dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, l.dir.c_str());
  // Nothing beyond the three standard descriptors reaches a child, whatever
  // a library opened without close-on-exec (a socket, a pipe).
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
  // Undo signal dispositions a parent thread may have set (SIG_IGN survives
  // exec) and the signals it blocks.
  sigset_t defaults, none;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGCHLD}) sigaddset(&defaults, sig);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
#if defined(__APPLE__)
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
  if (l.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, l.path.c_str(), &actions, &attr, l.argv.ptrs.data(), l.envp.ptrs.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0)
    return Fail("exec " + l.argv.store[0] + ": " + Errno(rc),
                rc == ENOENT ? errors::Kind::kNotFound : errors::Kind::kOther);
  return pid;
}

ExitStatus decode(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) s.exit_code = WEXITSTATUS(st);
  else if (WIFSIGNALED(st)) s.signal = WTERMSIG(st);
  return s;
}

errors::Result<std::string> resolve(const std::string& name) {
  if (name.empty()) return Fail("empty command");
  return LookPath(name);
}

}  // namespace

errors::Result<std::string> LookPath(const std::string& name) {
  auto executable = [](const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(p.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string::npos) {
    if (executable(name)) return name;
    return Fail("exec: \"" + name + "\": not an executable file", errors::Kind::kNotFound);
  }
  std::string p = config::Current()->path;
  if (p.empty()) p = "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    std::string dir = p.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string full = dir + "/" + name;
    if (executable(full)) return full;
    start = end + 1;
  }
  return Fail("exec: \"" + name + "\": executable file not found in $PATH", errors::Kind::kNotFound);
}

errors::Result<Output> Run(const Options& opts) {
  if (opts.argv.empty()) return Fail("empty command");
  auto path = resolve(opts.argv[0]);
  if (!path) return tl::unexpected(path.error());

  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  auto cleanup = [&] {
    for (int* p : {in, out, err}) {
      closeFd(p[0]);
      closeFd(p[1]);
    }
  };
  bool feed = opts.stdin_data.has_value();
  if (feed) {
    // A child that exits without reading its input must not kill us with SIGPIPE.
    static std::once_flag ignore_sigpipe;
    std::call_once(ignore_sigpipe, [] { signal(SIGPIPE, SIG_IGN); });
    if (!makePipe(in)) return Fail("pipe: " + Errno(errno));
  } else {
    in[0] = open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
  if (!makePipe(out) || (!opts.merge_output && !makePipe(err))) {
    int e = errno;
    cleanup();
    return Fail("pipe: " + Errno(e));
  }

  Launch l{*path, CStrings(opts.argv), CStrings(opts.env ? *opts.env : config::Current()->environ), opts.dir};
  l.in = in[0];
  l.out = out[1];
  l.err = opts.merge_output ? out[1] : err[1];
  auto pid = spawn(l);
  closeFd(in[0]);
  closeFd(out[1]);
  closeFd(err[1]);
  if (!pid) {
    cleanup();
    return tl::unexpected(pid.error());
  }

  Output result;
  const std::string& data = feed ? *opts.stdin_data : std::string();
  size_t written = 0;
  if (feed && data.empty()) closeFd(in[1]);
  if (in[1] >= 0) fcntl(in[1], F_SETFL, O_NONBLOCK);
  auto deadline = opts.timeout ? std::chrono::steady_clock::now() + *opts.timeout
                               : std::chrono::steady_clock::time_point::max();
  char buf[65536];
  while (out[0] >= 0 || err[0] >= 0) {
    pollfd fds[3];
    int n = 0;
    int idx_in = -1, idx_out = -1, idx_err = -1;
    if (in[1] >= 0) fds[idx_in = n++] = {in[1], POLLOUT, 0};
    if (out[0] >= 0) fds[idx_out = n++] = {out[0], POLLIN, 0};
    if (err[0] >= 0) fds[idx_err = n++] = {err[0], POLLIN, 0};
    int wait_ms = -1;
    if (opts.timeout) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        kill(*pid, SIGKILL);
        result.timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(left.count());
    }
    int r = poll(fds, n, wait_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (idx_in >= 0 && fds[idx_in].revents) {
      ssize_t w = write(in[1], data.data() + written, data.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      if (w < 0 && errno != EAGAIN && errno != EINTR) closeFd(in[1]);  // child closed its input
      if (written == data.size()) closeFd(in[1]);
    }
    auto drain = [&](int idx, int& fd, std::string& into) {
      if (idx < 0 || !fds[idx].revents) return;
      ssize_t got = read(fd, buf, sizeof buf);
      if (got > 0) into.append(buf, static_cast<size_t>(got));
      else if (got == 0 || (errno != EINTR && errno != EAGAIN)) closeFd(fd);
    };
    drain(idx_out, out[0], result.out);
    drain(idx_err, err[0], result.err);
  }
  cleanup();
  int st = 0;
  while (waitpid(*pid, &st, 0) < 0 && errno == EINTR) {
  }
  ExitStatus s = decode(st);
  result.exit_code = s.exit_code;
  result.signal = s.signal;
  return result;
}

errors::Result<std::string> Capture(const Options& opts) {
  auto r = Run(opts);
  if (!r) return tl::unexpected(r.error());
  auto trim = [](std::string s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return std::string();
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
  };
  if (!r->Ok()) {
    std::string why = trim(r->err);
    if (why.empty()) {
      why = r->signal ? "signal " + std::to_string(r->signal)
                      : "exit status " + std::to_string(r->exit_code);
    }
    return Fail(opts.argv[0] + ": " + why);
  }
  return trim(r->out);
}

namespace {

// What Start and StartPiped launch, without its standard streams. Moved, never
// copied: argv's pointers point into its own strings.
errors::Result<Launch> launchOf(const StartOptions& opts) {
  if (opts.argv.empty()) return Fail("empty command");
  auto path = resolve(opts.argv[0]);
  if (!path) return tl::unexpected(path.error());
  Launch l{*path, CStrings(opts.argv), CStrings(opts.env ? *opts.env : config::Current()->environ), opts.dir};
  l.new_process_group = opts.new_process_group;
  return l;
}

}  // namespace

errors::Result<pid_t> Start(const StartOptions& opts) {
  auto launch = launchOf(opts);
  if (!launch) return tl::unexpected(launch.error());
  Launch& l = *launch;
  int devnull = -1;
  if (!opts.inherit_stdio) {
    devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
    l.in = l.out = l.err = devnull;
  }
  auto pid = spawn(l);
  if (devnull >= 0) close(devnull);
  return pid;
}

errors::Result<Piped> StartPiped(const StartOptions& opts) {
  auto launch = launchOf(opts);
  if (!launch) return tl::unexpected(launch.error());
  Launch& l = *launch;
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0 || !makePipe(in) || !makePipe(out)) {
    int e = errno;
    for (int* fd : {&devnull, &in[0], &in[1], &out[0], &out[1]}) closeFd(*fd);
    return Fail("pipe: " + Errno(e));
  }
  l.in = in[0];
  l.out = out[1];
  l.err = devnull;
  auto pid = spawn(l);
  for (int* fd : {&devnull, &in[0], &out[1]}) closeFd(*fd);
  if (!pid) {
    closeFd(in[1]);
    closeFd(out[0]);
    return tl::unexpected(pid.error());
  }
  return Piped{*pid, in[1], out[0]};
}

errors::Result<ExitStatus> Wait(pid_t pid) {
  int st = 0;
  while (waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return Fail("wait: " + Errno(errno));
  }
  return decode(st);
}

}  // namespace orvane::proc
