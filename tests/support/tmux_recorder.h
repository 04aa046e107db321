// A recording fake of the tmux layer: every call is kept, nothing runs, and
// answers come from a table by command. Tests ask what was asked of tmux by
// intent ("was window pane3 of orvane-abc killed?") rather than listing every
// argument.
#pragma once

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/tmux/tmux.h"

namespace orvane::testsupport {

class TmuxRecorder {
 public:
  TmuxRecorder() {
    previous_ = tmux::SetRunner([this](const tmux::Call& c) -> errors::Result<proc::Output> {
      std::lock_guard<std::mutex> lk(mu_);
      calls_.push_back(c.args);
      proc::Output out;
      out.exit_code = 0;
      if (!c.args.empty())
        if (auto it = answers_.find(c.args[0]); it != answers_.end()) out.out = it->second;
      return out;
    });
  }
  ~TmuxRecorder() { tmux::SetRunner(std::move(previous_)); }
  TmuxRecorder(const TmuxRecorder&) = delete;
  TmuxRecorder& operator=(const TmuxRecorder&) = delete;

  // What a command ("display-message", ...) prints from now on.
  void Answer(const std::string& command, const std::string& out) {
    std::lock_guard<std::mutex> lk(mu_);
    answers_[command] = out;
  }
  // The targets (-t values) of every call of command, in order.
  std::vector<std::string> Targets(const std::string& command) const {
    std::lock_guard<std::mutex> lk(mu_);
    std::vector<std::string> out;
    for (const auto& c : calls_) {
      if (c.empty() || c[0] != command) continue;
      auto t = std::find(c.begin(), c.end(), "-t");
      out.push_back(t != c.end() && t + 1 != c.end() ? *(t + 1) : "");
    }
    return out;
  }
  bool Did(const std::string& command, const std::string& target) const {
    auto t = Targets(command);
    return std::find(t.begin(), t.end(), target) != t.end();
  }
  // Whether some call of command carries every one of these arguments.
  bool DidWith(const std::string& command, const std::vector<std::string>& args) const {
    std::lock_guard<std::mutex> lk(mu_);
    for (const auto& c : calls_) {
      if (c.empty() || c[0] != command) continue;
      if (std::all_of(args.begin(), args.end(), [&](const std::string& a) {
            return std::find(c.begin(), c.end(), a) != c.end();
          }))
        return true;
    }
    return false;
  }
  // Every call's command word, in order; clears the record.
  std::vector<std::vector<std::string>> Take() {
    std::lock_guard<std::mutex> lk(mu_);
    return std::exchange(calls_, {});
  }

 private:
  mutable std::mutex mu_;  // guards calls_ and answers_
  std::vector<std::vector<std::string>> calls_;
  std::map<std::string, std::string> answers_;
  tmux::Runner previous_;
};

}  // namespace orvane::testsupport
