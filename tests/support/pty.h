// A program on a pseudo-terminal of its own, for tests that need a real
// terminal on the other side (a tmux client, the orchestrator's attach). The
// test plays the terminal: it writes key bytes and reads what was drawn.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <util.h>
#else
#include <pty.h>
#endif

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "proc/proc.h"
#include "support/sandbox.h"

namespace orvane::testsupport {

class PtyProcess {
 public:
  // Starts argv (argv[0] looked up on PATH) with env as its whole environment,
  // in dir when it is not empty.
  PtyProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env, int cols = 120,
             int rows = 40, const std::string& dir = "") {
    auto path = proc::LookPath(argv.at(0));
    if (!path) throw std::runtime_error("not found: " + argv[0]);
    std::vector<std::string> a = argv, e = env;
    std::vector<char*> av, ev;
    for (auto& s : a) av.push_back(s.data());
    av.push_back(nullptr);
    for (auto& s : e) ev.push_back(s.data());
    ev.push_back(nullptr);
    struct winsize ws {};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = static_cast<unsigned short>(rows);
    int slave = -1;
    if (openpty(&master_, &slave, nullptr, nullptr, &ws) != 0) throw std::runtime_error("openpty");
    pid_ = fork();
    if (pid_ == 0) {
      setsid();
      ioctl(slave, TIOCSCTTY, 0);
      dup2(slave, 0);
      dup2(slave, 1);
      dup2(slave, 2);
      if (slave > 2) close(slave);
      close(master_);
      if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(126);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      execve(path->c_str(), av.data(), ev.data());
      _exit(127);
    }
    close(slave);
    reader_ = std::thread([this] {
      char buf[4096];
      while (!stop_) {
        struct pollfd p {master_, POLLIN, 0};
        int r = poll(&p, 1, 50);
        if (r == 0 || (r < 0 && errno == EINTR)) continue;
        ssize_t n = read(master_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // EIO once every holder of the terminal is gone
        std::lock_guard<std::mutex> lk(mu_);
        out_.append(buf, static_cast<size_t>(n));
      }
    });
  }
  ~PtyProcess() {
    if (!status_) {
      kill(pid_, SIGKILL);
      int st;
      waitpid(pid_, &st, 0);
    }
    // The reader polls, so it ends even when a grandchild keeps the terminal
    // open.
    shutdownReader();
  }
  PtyProcess(const PtyProcess&) = delete;
  PtyProcess& operator=(const PtyProcess&) = delete;

  pid_t Pid() const { return pid_; }
  std::string Output() {
    std::lock_guard<std::mutex> lk(mu_);
    return out_;
  }
  bool WaitOutput(const std::string& s, int timeout_ms = 5000) {
    return WaitFor([&] { return Output().find(s) != std::string::npos; }, timeout_ms);
  }
  void Write(const std::string& s) { (void)!write(master_, s.data(), s.size()); }
  // The wait status once the process ended, nullopt when it still runs after
  // timeout_ms.
  std::optional<int> Wait(int timeout_ms) {
    if (status_) return status_;
    WaitFor(
        [&] {
          int st;
          pid_t r = waitpid(pid_, &st, WNOHANG);
          if (r == pid_) status_ = st;
          return status_.has_value();
        },
        timeout_ms);
    return status_;
  }

 private:
  void shutdownReader() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (master_ >= 0) close(master_);
    master_ = -1;
  }

  int master_ = -1;
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::atomic<bool> stop_{false};
  std::thread reader_;  // owned here; joined in the destructor
  std::mutex mu_;       // guards out_
  std::string out_;
};

}  // namespace orvane::testsupport
