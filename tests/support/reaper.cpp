// Linked into every test program: no test leaves a process behind, however
// it ends. The test process becomes a child subreaper, so what its children
// start and leave (a tmux server, which detaches from its client; the
// terminal servers and shells under it) is re-parented to the test process
// rather than to init. Then both ends are covered: at a normal exit the test
// process kills every descendant still there, and when CTest kills a test at
// its time limit it kills the test's process tree, which now holds them all.
#include "support/reaper.h"

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace orvane::testsupport {
namespace {

// The processes whose parent is parent, from /proc (empty elsewhere); with
// live_only, not those that have ended and wait to be reaped.
std::vector<pid_t> childrenOf(pid_t parent, bool live_only = false) {
  std::vector<pid_t> out;
  DIR* d = opendir("/proc");
  if (!d) return out;
  while (struct dirent* e = readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    std::string path = std::string("/proc/") + e->d_name + "/stat";
    FILE* f = std::fopen(path.c_str(), "re");
    if (!f) continue;
    char buf[512];
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    // "pid (comm) state ppid ...": comm may hold spaces and parentheses.
    const char* close = std::strrchr(buf, ')');
    if (!close) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(close + 1, " %c %ld", &state, &ppid) == 2 && ppid == parent && !(live_only && state == 'Z')) out.push_back(static_cast<pid_t>(pid));
  }
  closedir(d);
  return out;
}

void sweepAtExit() { KillDescendants(); }

struct Reaper {
  Reaper() {
#if defined(__linux__)
    prctl(PR_SET_CHILD_SUBREAPER, 1);
#endif
    std::atexit(sweepAtExit);
  }
} reaper;

}  // namespace

size_t LiveChildren() { return childrenOf(getpid(), true).size(); }

int KillDescendants() {
  int killed = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    // A killed child's own children come to us (we are their subreaper) and
    // show up in the next round.
    std::vector<pid_t> kids = childrenOf(getpid());
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    if (kids.empty() || std::chrono::steady_clock::now() > deadline) return killed;
    for (pid_t pid : kids) {
      if (kill(pid, SIGKILL) == 0) ++killed;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }
}

}  // namespace orvane::testsupport
