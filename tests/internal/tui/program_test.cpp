// The state machine on the real runtime, headless, driven the way the
// orchestrator drives it: messages from other threads with Send.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <sstream>
#include <thread>

#include "fakes.h"
#include "internal/tui/model.h"
#include "jsonutil/jsonutil.h"
#include "support/sandbox.h"

namespace orvane::tui {
namespace {

using namespace std::chrono_literals;

// A start that waits for the test to let it finish.
struct Gate {
  std::mutex mu;  // guards open
  std::condition_variable cv;
  bool open = false;
  void Open() {
    {
      std::lock_guard<std::mutex> lk(mu);
      open = true;
    }
    cv.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return open; });
  }
};

std::string Pop(const queue::QueuePtr<std::string>& q) {
  std::string s;
  return q->PopFor(s, 5s) == queue::PopStatus::kItem ? s : "<nothing>";
}

TEST(Program, BroadcastLifeOnTheRuntime) {
  testsupport::Sandbox sb;
  types::SharedStatus status;
  auto events = status.Subscribe();
  CallLog log;
  TmuxToLog tmuxLog(log);
  Gate startGate;
  Model m = WaitingModel(status);
  m.Cmds = FakeCommands(log);
  m.Cmds.StartStream = [&](const stream::StartRequest&) -> StartResult {
    startGate.Wait();
    return Started("abc");
  };
  m.Cmds.UptimeInterval = 20ms;
  termui::Program<Model> program(std::move(m), termui::Headless());
  auto run = std::async(std::launch::async, [&] { return program.Run(); });

  ASSERT_TRUE(program.Send(types::StartStreamRequestMsg{true, true}));
  // The phase event comes before any result of the start.
  EXPECT_EQ(Pop(events), R"({"type":"phase","phase":"starting"})");
  EXPECT_EQ(status.Snapshot().Phase, types::Phase::kStarting);
  startGate.Open();
  EXPECT_EQ(Pop(events), R"({"type":"pane_added","paneId":"main","name":"Main"})");
  EXPECT_EQ(Pop(events), R"({"type":"phase","phase":"live","streamId":"abc"})");
  // The uptime timer keeps the status current while live.
  EXPECT_TRUE(testsupport::WaitFor([&] { return status.Snapshot().Uptime == "0s"; }));
  ASSERT_TRUE(program.Send(types::ControlStopMsg{"bye", "", "", "", {}}));
  auto model = run.get();
  ASSERT_TRUE(model) << model.error().message;
  EXPECT_EQ(model->Phase, types::Phase::kStopping);
  auto calls = log.Take();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "tmux kill-session -t =orvane-lobby:"), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(),
                      "stop pid=42 session=orvane-abc id=abc panes=main keep=0 texts=bye|||"),
            calls.end());
  // After the end nothing is delivered any more.
  EXPECT_FALSE(program.Send(types::StartStreamRequestMsg{}));
}

TEST(Program, StopWhileWaitingEndsAtOnce) {
  types::SharedStatus status;
  CallLog log;
  TmuxToLog tmuxLog(log);
  Model m = WaitingModel(status);
  m.Cmds = FakeCommands(log);
  termui::Program<Model> program(std::move(m), termui::Headless());
  auto run = std::async(std::launch::async, [&] { return program.Run(); });
  ASSERT_TRUE(program.Send(types::ControlStopMsg{}));
  ASSERT_EQ(run.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(run.get());
  EXPECT_TRUE(log.Take().empty());
}

// The pane keys against a real tmux server: the panes are real windows (the
// spawn and the restart stand in only for Claude Code and its terminal
// server), the owner moves with tmux's own select-window as well as with the
// keys, and the state machine learns the window the owner looks at from the
// watch on the stream's session alone, the one a relay would make from the
// link the state machine gave it.
class PanesInTmux : public testing::Test {
 protected:
  void SetUp() override {
    tmux_.Run({"new-session", "-d", "-s", "orvane-abc", "-n", "main", "-x", "100", "-y", "30", "sleep 600"});
    // A session whose name begins with the stream's: no target may reach it.
    tmux_.Run({"new-session", "-d", "-s", "orvane-abc-ttyd-pane20", "-n", "pane20", "sleep 600"});
    Model m = WaitingModel(status_);
    m.Cmds = FakeCommands(log_);
    m.Cmds.UptimeInterval = 1s;
    m.Cmds.StartStream = [this](const stream::StartRequest& r) -> StartResult {
      std::lock_guard<std::mutex> lk(watchMu_);
      watch_ = std::make_shared<tmux::SessionWatch>("orvane-abc", tmux::WatchOptions{r.mainLink.currentWindow});
      auto started = Started("abc");
      started.PID = 0;
      started.MainPane = Pane("main", 0);
      return started;
    };
    m.Cmds.SpawnPane = [](const stream::PaneRequest& r) -> errors::Result<types::PaneInfo> {
      if (auto st = tmux::NewWindow(r.sessionName, r.paneId, "echo agent " + r.paneId + "; sleep 600"); !st)
        return tl::unexpected(st.error());
      types::PaneInfo p = types::NewPaneInfo(r.paneId, r.name);
      p.ClaudeSessionID = "claude-" + r.paneId;
      return p;
    };
    m.Cmds.RestartAgent = [](const std::string& session, const std::string& window, bool,
                             const std::string& claude) -> errors::Status {
      return tmux::RespawnPane(session, window, "echo restarted " + claude + "; sleep 600");
    };
    m.Report = [this](types::OrchestratorMsg msg) { (void)program_->Send(termui::Widen<Msg>(std::move(msg))); };
    program_ = std::make_unique<termui::Program<Model>>(std::move(m), termui::Headless());
    run_ = std::async(std::launch::async, [&] { return program_->Run(); });
    ASSERT_TRUE(program_->Send(types::StartStreamRequestMsg{}));
    ASSERT_TRUE(testsupport::WaitFor([&] { return status_.Snapshot().Phase == types::Phase::kLive; }));
  }
  void TearDown() override {
    program_->Quit();
    run_.wait();
    // Joined before the program goes: its thread reports to the program.
    std::lock_guard<std::mutex> lk(watchMu_);
    watch_.reset();
  }
  // The window names, sorted (tmux gives a new window the lowest free index).
  std::string Windows() {
    std::istringstream in(tmux_.Run({"list-windows", "-t", "=orvane-abc:", "-F", "#{window_name}"}));
    std::vector<std::string> names;
    for (std::string w; std::getline(in, w);) names.push_back(w);
    std::sort(names.begin(), names.end());
    return Join(names, "\n") + "\n";
  }
  std::string Shown() { return tmux_.Run({"display-message", "-p", "-t", "=orvane-abc:", "#{window_name}"}); }
  // The published panes become json within the wait's bound, and the last
  // active-pane notice sent names the active one.
  bool PanesAre(const std::string& json) {
    std::string panes, active;
    bool ok = testsupport::WaitFor([&] {
      for (const auto& line : log_.Take())
        if (line.starts_with("notify ")) lastNotice_ = line.substr(7);
      types::StatusView v = status_.Snapshot();
      panes = jsonutil::Compact(types::ToJson(v.Panes));
      active.clear();
      if (v.Panes)
        for (const auto& p : *v.Panes)
          if (p.Active) active = p.PaneId;
      return panes == json && lastNotice_ == active;
    });
    EXPECT_TRUE(ok) << "panes " << panes << ", last notice " << lastNotice_ << "; want " << json;
    return ok;
  }
  bool Restarted(const std::string& window) {
    return tmux_.Capture("=orvane-abc:=" + window).find("restarted") != std::string::npos;
  }

  testsupport::Sandbox sb_;
  testsupport::Tmux tmux_{sb_};
  types::SharedStatus status_;
  CallLog log_;
  std::unique_ptr<termui::Program<Model>> program_;
  std::future<errors::Result<Model>> run_;
  std::string lastNotice_;  // the pane the last active-pane notice named
  std::mutex watchMu_;  // guards watch_
  std::shared_ptr<tmux::SessionWatch> watch_;
};

const char kPanes3At3[] = R"([{"paneId":"main","name":"Main","active":false},{"paneId":"pane2","name":"Pane 2","active":false},)"
                          R"({"paneId":"pane3","name":"Pane 3","active":true}])";
const char kPanes3At2[] = R"([{"paneId":"main","name":"Main","active":false},{"paneId":"pane2","name":"Pane 2","active":true},)"
                          R"({"paneId":"pane3","name":"Pane 3","active":false}])";
const char kMainAndPane3At1[] = R"([{"paneId":"main","name":"Main","active":true},{"paneId":"pane3","name":"Pane 3","active":false}])";
const char kMainAndPane3At3[] = R"([{"paneId":"main","name":"Main","active":false},{"paneId":"pane3","name":"Pane 3","active":true}])";

TEST_F(PanesInTmux, TheKeysActOnTheWindowTheOwnerLooksAt) {
  // Two presses before either pane exists.
  ASSERT_TRUE(program_->Send(types::FKeyActionMsg{"f2"}));
  ASSERT_TRUE(program_->Send(types::FKeyActionMsg{"f2"}));
  ASSERT_TRUE(testsupport::WaitFor([&] { return Windows() == "main\npane2\npane3\n"; })) << Windows();
  ASSERT_TRUE(PanesAre(kPanes3At3));

  // The owner goes to pane2 with tmux's own command, not an F-key.
  tmux_.Run({"select-window", "-t", "=orvane-abc:=pane2"});
  ASSERT_TRUE(PanesAre(kPanes3At2));

  // F6 restarts pane2's agent, and no other.
  ASSERT_TRUE(program_->Send(types::FKeyActionMsg{"f6"}));
  EXPECT_TRUE(testsupport::WaitFor([&] { return Restarted("pane2"); })) << tmux_.Capture("=orvane-abc:=pane2");
  EXPECT_FALSE(Restarted("main"));
  EXPECT_FALSE(Restarted("pane3"));

  // F5 closes pane2 and nothing else; the owner is shown the pane before it.
  ASSERT_TRUE(program_->Send(types::FKeyActionMsg{"f5"}));
  ASSERT_TRUE(testsupport::WaitFor([&] { return Windows() == "main\npane3\n"; })) << Windows();
  ASSERT_TRUE(PanesAre(kMainAndPane3At1));
  EXPECT_EQ(Shown(), "main\n");
  EXPECT_EQ(tmux_.RunStatus({"has-session", "-t", "=orvane-abc-ttyd-pane20"}), 0) << "pane20's session is not pane2's";

  // F4 moves the owner to pane3, tmux's own command back to main.
  ASSERT_TRUE(program_->Send(types::FKeyActionMsg{"f4"}));
  ASSERT_TRUE(testsupport::WaitFor([&] { return Shown() == "pane3\n"; })) << Shown();
  ASSERT_TRUE(PanesAre(kMainAndPane3At3));
  tmux_.Run({"select-window", "-t", "=orvane-abc:=main"});
  ASSERT_TRUE(PanesAre(kMainAndPane3At1));

  // F5 in main closes nothing.
  ASSERT_TRUE(program_->Send(types::FKeyActionMsg{"f5"}));
  ASSERT_TRUE(program_->Send(types::FKeyActionMsg{"f2"}));  // a later key, handled after the f5
  ASSERT_TRUE(testsupport::WaitFor([&] { return Windows() == "main\npane3\npane4\n"; })) << Windows();
}

}  // namespace
}  // namespace orvane::tui
