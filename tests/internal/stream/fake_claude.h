// Test helpers for the agent's command line: a fake `claude` that records
// what it was started with, reading that back from a tmux pane, and
// environment changes undone at scope exit.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/util/shell.h"
#include "support/sandbox.h"

namespace orvane::stream::testing {

// A `claude` script in dir (which may hold blanks and quotes). It writes its
// arguments NUL-separated to <out>/argv-<n> and its working directory to
// <out>/cwd-<n>, where n is the number of its tmux pane ("%3" gives 3; empty
// outside tmux), prints "FAKE CLAUDE READY" and then echoes its input.
inline std::string WriteFakeClaude(const testsupport::Sandbox& sb, const std::string& dir, const std::string& out) {
  const std::string q = util::ShellQuote(out);
  std::string path = sb.WriteFile(dir + "/claude",
                                  "#!/bin/sh\n"
                                  "n=${TMUX_PANE#%}\n"
                                  "pwd > " + q + "/cwd-$n\n"
                                  "printf '%s\\0' \"$@\" > " + q + "/argv-$n.tmp\n"
                                  "mv " + q + "/argv-$n.tmp " + q + "/argv-$n\n"
                                  "echo FAKE CLAUDE READY\n"
                                  "exec cat\n");
  chmod(path.c_str(), 0755);
  return path;
}

// The arguments a fake claude recorded, or nothing when the file is missing.
inline std::optional<std::vector<std::string>> ReadArgv(const std::string& file) {
  struct stat st {};
  if (stat(file.c_str(), &st) != 0) return std::nullopt;
  std::string text = testsupport::ReadFile(file);
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\0') continue;
    out.push_back(text.substr(start, i - start));
    start = i + 1;
  }
  return out;
}

// A tmux format of target, without the newline.
inline std::string Display(const testsupport::Tmux& tmux, const std::string& target, const std::string& format) {
  std::string s = tmux.Run({"display-message", "-p", "-t", target, format});
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// What the fake claude in the tmux pane target got, once it has started.
inline std::optional<std::vector<std::string>> ArgvOf(const testsupport::Tmux& tmux, const std::string& out,
                                                      const std::string& target) {
  const std::string file = out + "/argv-" + Display(tmux, target, "#{pane_id}").substr(1);
  testsupport::WaitFor([&] { return access(file.c_str(), F_OK) == 0; });
  return ReadArgv(file);
}

// Sets or unsets environment variables; the old values return at scope exit.
class EnvGuard {
 public:
  EnvGuard() = default;
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  ~EnvGuard() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) testsupport::SetEnv(it->first.c_str(), it->second->c_str());
      else testsupport::SetEnv(it->first.c_str(), std::nullopt);
    }
  }
  void Set(const std::string& name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) testsupport::SetEnv(name.c_str(), value->c_str());
    else testsupport::SetEnv(name.c_str(), std::nullopt);
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace orvane::stream::testing
