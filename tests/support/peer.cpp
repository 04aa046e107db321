/*
 * Runs a Node script as a child with a pipe each way and talks to it line by line. The constructor
 * returns once the READY line has come through the same ReadLine and buffer that later calls use;
 * the destructor kills and reaps the child, then closes the pipes.
 */
#include "support/peer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "support/sandbox.h"

namespace orvane::testsupport {

Peer::Peer(const std::string& script, const std::vector<std::string>& args) {
  // This holds for the whole process: writing to a peer that has gone then fails instead of
  // killing the test.
  signal(SIGPIPE, SIG_IGN);
  int out[2], in[2];
  if (pipe(out) != 0 || pipe(in) != 0) throw std::runtime_error("pipe");
  std::string path = SourceDir() + "/tests/peers/" + script;
  std::vector<std::string> argv{"node", path};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::string node_path = "NODE_PATH=" + SourceDir() + "/tests/peers/node_modules";
  pid_ = fork();
  if (pid_ == 0) {
    dup2(out[1], 1);
    dup2(in[0], 0);
    close(out[0]);
    close(out[1]);
    close(in[0]);
    // Left open, this copy would keep the peer from seeing its input end.
    close(in[1]);
    putenv(node_path.data());
    execvp("node", cargv.data());
    _exit(127);
  }
  close(out[1]);
  close(in[0]);
  out_ = out[0];
  in_ = in[1];
  // Programs started later must not inherit these ends and hold the pipes open.
  fcntl(out_, F_SETFD, FD_CLOEXEC);
  fcntl(in_, F_SETFD, FD_CLOEXEC);
  for (;;) {
    std::string line = ReadLine(10000);
    if (line.empty()) throw std::runtime_error("peer " + script + " did not start");
    // Other lines printed before this one are skipped; READY 8080 leaves 8080.
    if (line.rfind("READY ", 0) == 0) {
      ready_ = line.substr(6);
      break;
    }
  }
}

Peer::~Peer() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) close(out_);
  if (in_ >= 0) close(in_);
}

std::string Peer::ReadLine(int timeout_ms) {
  // Set once, so text arriving without a newline does not extend the wait.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    size_t nl = buffered_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "";
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
    char buf[4096];
    ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) return "";
    buffered_.append(buf, static_cast<size_t>(n));
  }
}

void Peer::WriteLine(const std::string& line) {
  std::string l = line + "\n";
  (void)!write(in_, l.data(), l.size());
}

}  // namespace orvane::testsupport
