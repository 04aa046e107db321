// One `orvane serve` process for a test: started on a free port, its address
// read from the line it prints, stopped (SIGTERM, then SIGKILL) with the test.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/sandbox.h"

namespace orvane::serve::testing {

class ServeProcess {
 public:
  // args follow "serve"; the line read is kept in Line().
  explicit ServeProcess(std::vector<std::string> args, std::vector<std::string> prefix = {}) {
    int out[2];
    if (pipe(out) != 0) return;
    std::vector<std::string> argv = std::move(prefix);
    argv.push_back(testsupport::OrvaneBinary());
    argv.push_back("serve");
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      execvp(cargv[0], cargv.data());
      _exit(127);
    }
    close(out[1]);
    out_ = out[0];
    line_ = readLine(10000);
    const std::string prefix_text = "orvane serve: listening on http://";
    if (line_.starts_with(prefix_text)) host_ = line_.substr(prefix_text.size());
  }
  ~ServeProcess() {
    Stop();
    if (out_ >= 0) close(out_);
  }
  ServeProcess(const ServeProcess&) = delete;
  ServeProcess& operator=(const ServeProcess&) = delete;

  // "127.0.0.1:PORT"; empty when the server did not start.
  const std::string& Host() const { return host_; }
  const std::string& Line() const { return line_; }
  pid_t Pid() const { return pid_; }
  std::string URL(const std::string& path) const { return "http://" + host_ + path; }

  // SIGTERM and the exit status (-1 when it had to be killed or was gone).
  int Stop() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 500; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return -1;
  }

 private:
  std::string readLine(int timeout_ms) {
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char c;
      if (read(out_, &c, 1) != 1) break;
      if (c == '\n') return line;
      line += c;
    }
    return line;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  std::string line_;
  std::string host_;
};

}  // namespace orvane::serve::testing
