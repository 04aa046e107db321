// Test peers: programs the project did not write (Node's http and ws servers),
// started for one test and killed with it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace orvane::testsupport {

class Peer {
 public:
  // Runs `node tests/peers/<script> args...` and waits (up to 10 s) for the
  // line "READY <value>" on its standard output; Ready() is that value.
  Peer(const std::string& script, const std::vector<std::string>& args = {});
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  const std::string& Ready() const { return ready_; }
  pid_t Pid() const { return pid_; }
  // Reads the next line the peer prints (without newline); "" on timeout or end.
  std::string ReadLine(int timeout_ms = 5000);
  // Sends one line to the peer's standard input.
  void WriteLine(const std::string& line);

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int in_ = -1;
  std::string buffered_;
  std::string ready_;
};

}  // namespace orvane::testsupport
