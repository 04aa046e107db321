// Test isolation: every test that touches files, tmux or processes makes a
// Sandbox first, so it never sees the user's home, ~/.orvane or tmux server.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::testsupport {

class Sandbox {
 public:
  // Creates a fresh directory under TMPDIR (or /tmp) and points HOME,
  // ORVANE_HOME, TMUX_TMPDIR and CLAUDE_CONFIG_DIR below it; unsets TMUX.
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::string& Root() const { return root_; }
  std::string Home() const { return root_ + "/home"; }
  std::string OrvaneHome() const { return root_ + "/home/.orvane"; }
  std::string Path(std::string_view rel) const;
  // Writes (creating parent directories) and returns the absolute path.
  std::string WriteFile(std::string_view rel, std::string_view content) const;

 private:
  std::string root_;
  std::vector<std::pair<std::string, std::string>> saved_env_;
};

// Sets (nullopt: unsets) one variable of this test process and reads the
// configuration record again, as a process reads it when it starts.
void SetEnv(const std::string& name, const std::optional<std::string>& value);

std::string ReadFile(const std::string& path);
// The built orvane executable and the source tree, for end-to-end tests.
std::string OrvaneBinary();
std::string SourceDir();
std::string BinaryDir();

// A private tmux server for one test: the default server under the sandbox's
// TMUX_TMPDIR; killed with everything in it when this goes out of scope.
class Tmux {
 public:
  explicit Tmux(const Sandbox& sandbox);
  ~Tmux();
  // Runs tmux with the private socket; returns stdout, fails the test on error
  // only when check is true.
  std::string Run(const std::vector<std::string>& args, bool check = true) const;
  int RunStatus(const std::vector<std::string>& args) const;
  std::string Capture(const std::string& target) const;
  const std::string& Socket() const { return socket_; }
  std::vector<std::string> Argv(const std::vector<std::string>& args) const;

 private:
  std::string socket_;
};

// Polls pred every 20 ms until it holds or timeout_ms passes; returns pred().
bool WaitFor(const std::function<bool()>& pred, int timeout_ms = 5000);

}  // namespace orvane::testsupport
