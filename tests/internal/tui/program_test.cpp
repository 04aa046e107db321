// The state machine on the real runtime, headless, driven the way the
// orchestrator drives it: messages from other threads with Send.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

#include "fakes.h"
#include "internal/tui/model.h"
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
  Gate startGate;
  Model m = WaitingModel(status);
  m.Cmds = FakeCommands(log);
  m.Cmds.StartStream = [&](bool, const std::string&, const std::string&, types::SharedStatus&) -> StartResult {
    startGate.Wait();
    return Started("abc");
  };
  m.Cmds.UptimeInterval = 20ms;
  termui::Program<Model> program(std::move(m), termui::Headless());
  auto run = std::async(std::launch::async, [&] { return program.Run(); });

  ASSERT_TRUE(program.Send(types::StartStreamRequestMsg{true, true}));
  // The phase event comes before any result of the start.
  EXPECT_EQ(Pop(events), R"({"type":"phase","phase":"starting"})");
  {
    std::lock_guard<std::mutex> lk(status.Mu);
    EXPECT_EQ(status.Phase, "starting");
  }
  startGate.Open();
  EXPECT_EQ(Pop(events), R"({"type":"phase","phase":"live","streamId":"abc"})");
  // The uptime timer keeps the status current while live.
  EXPECT_TRUE(testsupport::WaitFor([&] {
    std::lock_guard<std::mutex> lk(status.Mu);
    return status.Uptime == "0s";
  }));
  ASSERT_TRUE(program.Send(types::ControlStopMsg{"bye", "", "", ""}));
  auto model = run.get();
  ASSERT_TRUE(model) << model.error().message;
  EXPECT_EQ(model->Phase, types::Phase::PhaseStopping);
  auto calls = log.Take();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "tmux kill-session -t orvane-lobby"), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(),
                      "stop pid=42 session=orvane-abc id=abc panes=main keep=0 texts=bye|||"),
            calls.end());
  // After the end nothing is delivered any more.
  EXPECT_FALSE(program.Send(types::StartStreamRequestMsg{}));
}

TEST(Program, StopWhileWaitingEndsAtOnce) {
  types::SharedStatus status;
  CallLog log;
  Model m = WaitingModel(status);
  m.Cmds = FakeCommands(log);
  termui::Program<Model> program(std::move(m), termui::Headless());
  auto run = std::async(std::launch::async, [&] { return program.Run(); });
  ASSERT_TRUE(program.Send(types::ControlStopMsg{}));
  ASSERT_EQ(run.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(run.get());
  EXPECT_TRUE(log.Take().empty());
}

}  // namespace
}  // namespace orvane::tui
