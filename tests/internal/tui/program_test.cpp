// The state machine on the real runtime, headless, driven the way the
// orchestrator drives it: messages from other threads with Send.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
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
// server), the owner moves with tmux's own keys, and the state machine acts
// on the window tmux says is current.
class PanesInTmux : public testing::Test {
 protected:
  void SetUp() override {
    tmux_.Run({"new-session", "-d", "-s", "orvane-abc", "-n", "main", "-x", "100", "-y", "30", "sleep 600"});
    // A session whose name begins with the stream's: no target may reach it.
    tmux_.Run({"new-session", "-d", "-s", "orvane-abc-ttyd-pane20", "-n", "pane20", "sleep 600"});
    Model m = WaitingModel(status_);
    m.Cmds = FakeCommands(log_);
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
    m.Phase = types::Phase::kLive;
    m.StreamID = "abc";
    m.TmuxSession = "orvane-abc";
    m.Panes = {Pane("main", 0)};
    m.ActivePane = "main";
    program_ = std::make_unique<termui::Program<Model>>(std::move(m), termui::Headless());
    run_ = std::async(std::launch::async, [&] { return program_->Run(); });
  }
  void TearDown() override {
    program_->Quit();
    run_.wait();
  }
  std::string Windows() { return tmux_.Run({"list-windows", "-t", "=orvane-abc:", "-F", "#{window_name}"}); }
  bool PanesAre(const std::string& json) {
    return testsupport::WaitFor([&] { return jsonutil::Compact(types::ToJson(status_.Snapshot().Panes)) == json; });
  }

  testsupport::Sandbox sb_;
  testsupport::Tmux tmux_{sb_};
  types::SharedStatus status_;
  CallLog log_;
  std::unique_ptr<termui::Program<Model>> program_;
  std::future<errors::Result<Model>> run_;
};

TEST_F(PanesInTmux, F2TwiceF5InPane3AndF6InPane2) {
  // Two presses before either pane exists.
  ASSERT_TRUE(program_->Send(types::FKeyActionMsg{"f2"}));
  ASSERT_TRUE(program_->Send(types::FKeyActionMsg{"f2"}));
  ASSERT_TRUE(testsupport::WaitFor([&] { return Windows() == "main\npane2\npane3\n"; })) << Windows();
  ASSERT_TRUE(PanesAre(R"([{"paneId":"main","name":"Main","active":false},{"paneId":"pane2","name":"Pane 2","active":false},)"
                       R"({"paneId":"pane3","name":"Pane 3","active":true}])"));

  // The owner goes to pane3 with tmux's own key, then presses F5.
  tmux_.Run({"select-window", "-t", "=orvane-abc:=pane3"});
  ASSERT_TRUE(program_->Send(types::FKeyActionMsg{"f5"}));
  ASSERT_TRUE(testsupport::WaitFor([&] { return Windows() == "main\npane2\n"; })) << Windows();
  ASSERT_TRUE(PanesAre(R"([{"paneId":"main","name":"Main","active":false},{"paneId":"pane2","name":"Pane 2","active":true}])"));
  EXPECT_EQ(tmux_.Run({"display-message", "-p", "-t", "=orvane-abc:", "#{window_name}"}), "pane2\n");
  EXPECT_EQ(tmux_.RunStatus({"has-session", "-t", "=orvane-abc-ttyd-pane20"}), 0) << "pane20's session is not pane2's";

  // F6 in pane2 restarts pane2's agent, and nothing else.
  ASSERT_TRUE(program_->Send(types::FKeyActionMsg{"f6"}));
  EXPECT_TRUE(testsupport::WaitFor([&] {
    return tmux_.Capture("=orvane-abc:=pane2").find("restarted claude-pane2") != std::string::npos;
  })) << tmux_.Capture("=orvane-abc:=pane2");
  EXPECT_EQ(tmux_.Capture("=orvane-abc:=main").find("restarted"), std::string::npos);

  // F5 in main closes nothing; F3 moves the owner back to main.
  ASSERT_TRUE(program_->Send(types::FKeyActionMsg{"f3"}));
  ASSERT_TRUE(testsupport::WaitFor(
      [&] { return tmux_.Run({"display-message", "-p", "-t", "=orvane-abc:", "#{window_name}"}) == "main\n"; }));
  ASSERT_TRUE(program_->Send(types::FKeyActionMsg{"f5"}));
  ASSERT_TRUE(program_->Send(types::FKeyActionMsg{"f2"}));  // a later key, handled after the f5
  ASSERT_TRUE(testsupport::WaitFor([&] { return Windows() == "main\npane2\npane4\n"; })) << Windows();
}

}  // namespace
}  // namespace orvane::tui
