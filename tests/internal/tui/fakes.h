// Fakes for the state machine's Commands: every call is written to one log as
// a line, so a test can compare what was done, in order, with a list. tmux
// calls go to the same log through a recording runner.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "internal/tmux/tmux.h"
#include "internal/tui/model.h"

namespace orvane::tui {

struct CallLog {
  std::mutex mu;  // guards lines
  std::vector<std::string> lines;
  void Add(std::string s) {
    std::lock_guard<std::mutex> lk(mu);
    lines.push_back(std::move(s));
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lk(mu);
    return std::exchange(lines, {});
  }
};

inline std::string Join(const std::vector<std::string>& v, const char* sep = " ") {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) out += (i ? sep : "") + v[i];
  return out;
}

// While it lives, every tmux call is logged as "tmux <args>" and none runs.
class TmuxToLog {
 public:
  explicit TmuxToLog(CallLog& log)
      : previous_(tmux::SetRunner([&log](const tmux::Call& c) -> errors::Result<proc::Output> {
          log.Add("tmux " + Join(c.args));
          proc::Output out;
          out.exit_code = 0;
          return out;
        })) {}
  ~TmuxToLog() { tmux::SetRunner(std::move(previous_)); }

 private:
  tmux::Runner previous_;
};

// Fakes that log; StartStream answers with startResult, SpawnPane succeeds
// with a pane whose ttyd pid is 100 + its number unless spawnError is set,
// and NewPin gives 654321.
inline Commands FakeCommands(CallLog& log, StartResult startResult = types::StreamErrorMsg{errors::New("no start")},
                             std::string spawnError = "") {
  Commands c;
  c.StartStream = [&log, startResult](const stream::StartRequest& r) {
    log.Add("start share=" + std::to_string(r.shareProjectInfo) + " resume=" + r.resumeStreamID +
            " claude=" + r.claudeResumeID + " host=" + r.serverHost);
    return startResult;
  };
  c.StopStream = [&log](int64_t pid, const std::string& session, const std::string& id,
                        const std::vector<types::PaneInfo>& panes, bool keep, const std::vector<std::string>& texts) {
    std::vector<std::string> ids;
    for (const auto& p : panes) ids.push_back(p.PaneId);
    log.Add("stop pid=" + std::to_string(pid) + " session=" + session + " id=" + id + " panes=" + Join(ids, ",") +
            " keep=" + std::to_string(keep) + " texts=" + Join(texts, "|"));
  };
  c.SpawnPane = [&log, spawnError](const stream::PaneRequest& r) -> errors::Result<types::PaneInfo> {
    log.Add("spawn " + r.sessionName + " " + r.streamID + " " + r.paneId + " " + r.name + " claude=" +
            r.claudeResumeID);
    if (!spawnError.empty()) return errors::Fail(spawnError);
    types::PaneInfo p;
    p.PaneId = r.paneId;
    p.Name = r.name;
    p.TmuxWindow = r.paneId;
    p.TtydPID = 100 + std::stoi(r.paneId.substr(4));
    p.ClaudeSessionID = "claude-" + r.paneId;
    return p;
  };
  c.RestartAgent = [&log](const std::string& session, const std::string& window, bool resume,
                          const std::string& claude) -> errors::Status {
    log.Add("restart " + session + " " + window + " resume=" + std::to_string(resume) + " claude=" + claude);
    return {};
  };
  c.NotifyActivePaneChange = [&log](const std::vector<types::PaneInfo>& panes, int idx) {
    log.Add("notify " + panes.at(static_cast<size_t>(idx)).PaneId);
  };
  c.KillProcess = [&log](int64_t pid) { log.Add("kill " + std::to_string(pid)); };
  c.NewPin = [&log](const std::string& host, const std::string& id) -> errors::Result<std::string> {
    log.Add("new pin host=" + host + " id=" + id);
    return std::string("654321");
  };
  c.UptimeInterval = std::chrono::milliseconds(0);
  c.LobbyKillDelay = std::chrono::milliseconds(0);
  return c;
}

inline types::PaneInfo Pane(const std::string& id, int64_t ttyd) {
  types::PaneInfo p;
  p.PaneId = id;
  p.Name = id == "main" ? "Main" : "Pane " + id.substr(4);
  p.TmuxWindow = id;
  p.TtydPID = ttyd;
  p.ClaudeSessionID = "claude-" + id;
  return p;
}

inline types::StreamStartedMsg Started(const std::string& id) {
  types::StreamStartedMsg m;
  m.StreamID = id;
  m.URL = "https://example.test/lives/" + id;
  m.PID = 42;
  m.TtydPort = 7681;
  m.ClaudeSessionID = "claude-main";
  m.PinCode = "1234";
  m.MainPane = Pane("main", 42);
  return m;
}

}  // namespace orvane::tui
