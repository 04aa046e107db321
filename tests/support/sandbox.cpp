/*
 * Isolates a test by rewriting this process's environment, then putting it back. The constructor
 * saves the variables it is about to change, points them below a new directory and reloads the
 * configuration record; the destructor restores them, reloads again and deletes the tree. The tmux
 * helper relies on the TMUX_TMPDIR set here, so build it after its sandbox and let it die first.
 * The environment is shared by the whole process, so sandboxes that overlap must end in reverse
 * order of creation.
 */
#include "config/config.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "proc/proc.h"

namespace fs = std::filesystem;

namespace orvane::testsupport {

Sandbox::Sandbox() {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/orvane-test-XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable buffer with its own terminating NUL.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  root_ = buf.data();
  fs::create_directories(root_ + "/home");
  fs::create_directories(root_ + "/tmux");
  for (const char* name : {"HOME", "ORVANE_HOME", "TMUX_TMPDIR", "TMUX", "CLAUDE_CONFIG_DIR"}) {
    const char* v = std::getenv(name);
    // The marker keeps a variable that was unset apart from one set to the empty string, which is
    // restored as empty.
    saved_env_.emplace_back(name, v ? std::string(v) : std::string("\x01unset"));
  }
  setenv("HOME", Home().c_str(), 1);
  setenv("ORVANE_HOME", Home().c_str(), 1);
  setenv("TMUX_TMPDIR", (root_ + "/tmux").c_str(), 1);
  setenv("CLAUDE_CONFIG_DIR", (Home() + "/.claude").c_str(), 1);
  // tmux prefers the server named in TMUX over TMUX_TMPDIR, so a test started inside a tmux
  // session would otherwise reach that session's server.
  unsetenv("TMUX");
  config::Load();
}

Sandbox::~Sandbox() {
  for (auto& [name, value] : saved_env_) {
    if (value == "\x01unset") unsetenv(name.c_str());
    else setenv(name.c_str(), value.c_str(), 1);
  }
  config::Load();
  std::error_code ec;
  // The error_code form does not throw on a failed removal; an exception leaving a destructor
  // would end the process.
  fs::remove_all(root_, ec);
}

void SetEnv(const std::string& name, const std::optional<std::string>& value) {
  if (value) setenv(name.c_str(), value->c_str(), 1);
  else unsetenv(name.c_str());
  config::Load();
}

std::string Sandbox::Path(std::string_view rel) const { return root_ + "/" + std::string(rel); }

std::string Sandbox::WriteFile(std::string_view rel, std::string_view content) const {
  std::string p = rel.starts_with("/") ? std::string(rel) : Path(rel);
  fs::create_directories(fs::path(p).parent_path());
  std::ofstream(p, std::ios::binary) << content;
  return p;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string OrvaneBinary() {
  const char* v = std::getenv("ORVANE_TEST_BIN");
  if (v && *v) return v;
  return std::string(ORVANE_BINARY_DIR) + "/orvane";
}
std::string SourceDir() { return ORVANE_SOURCE_DIR; }
std::string BinaryDir() { return ORVANE_BINARY_DIR; }

Tmux::Tmux(const Sandbox& sandbox)
    : socket_(sandbox.Path("tmux/tmux-" + std::to_string(getuid()) + "/default")) {}

Tmux::~Tmux() {
  proc::Options o;
  o.argv = Argv({"kill-server"});
  (void)proc::Run(o);
}

std::vector<std::string> Tmux::Argv(const std::vector<std::string>& args) const {
  // The default socket under the sandbox's TMUX_TMPDIR: the same server the
  // code under test reaches with a plain "tmux".
  std::vector<std::string> argv{"tmux"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::string Tmux::Run(const std::vector<std::string>& args, bool check) const {
  proc::Options o;
  o.argv = Argv(args);
  auto r = proc::Run(o);
  if (check) {
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
    if (r) {
      EXPECT_EQ(r->exit_code, 0) << "tmux " << args[0] << ": " << r->err;
    }
  }
  return r ? r->out : "";
}

int Tmux::RunStatus(const std::vector<std::string>& args) const {
  proc::Options o;
  o.argv = Argv(args);
  auto r = proc::Run(o);
  return r ? r->exit_code : -1;
}

std::string Tmux::Capture(const std::string& target) const {
  return Run({"capture-pane", "-p", "-t", target});
}

bool WaitFor(const std::function<bool()>& pred, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look, since pred may have come true during the final sleep; with a timeout of 0 this
  // is the only check.
  return pred();
}

}  // namespace orvane::testsupport
