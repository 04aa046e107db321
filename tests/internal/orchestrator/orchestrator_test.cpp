// The orchestrator's owner on its loop, driven the way the control server
// drives it: messages from other threads with Send. The blocking work is
// faked where it would need Claude Code or a broadcast server.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <sstream>
#include <thread>

#include "internal/orchestrator/orchestrator.h"
#include "internal/tmux/tmux.h"
#include "jsonutil/jsonutil.h"
#include "support/sandbox.h"

namespace orvane::orchestrator {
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

// What the fake work was asked, one line each, from whichever thread.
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
  bool Has(const std::string& line) {
    std::lock_guard<std::mutex> lk(mu);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
};

std::string Join(const std::vector<std::string>& v, const char* sep = " ") {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) out += (i ? sep : "") + v[i];
  return out;
}

std::string Pop(const queue::QueuePtr<std::string>& q) {
  std::string s;
  return q->PopFor(s, 5s) == queue::PopStatus::kItem ? s : "<nothing>";
}

types::PaneInfo Pane(const std::string& id) {
  types::PaneInfo p;
  p.PaneId = id;
  p.Name = id == "main" ? "Main" : "Pane " + id.substr(4);
  p.ClaudeSessionID = "claude-" + id;
  return p;
}

types::StreamStartedMsg Started(const std::string& id) {
  types::StreamStartedMsg m;
  m.StreamID = id;
  m.URL = "http://127.0.0.1:1/lives/" + id;
  m.ClaudeSessionID = "claude-main";
  m.MainPane = Pane("main");
  return m;
}

// Work that only writes down what it was asked; the stop's two halves and
// the lobby's end included.
Work LoggingWork(CallLog& log) {
  Work w;
  w.StartStream = [](const stream::StartRequest&) -> stream::StartResult {
    return types::StreamErrorMsg{errors::New("no start")};
  };
  w.SpawnPane = [&log](const stream::PaneRequest& r) -> errors::Result<types::PaneInfo> {
    log.Add("spawn " + r.paneId);
    return Pane(r.paneId);
  };
  w.BeginStop = [&log](const StopStream& s) { log.Add("begin stop " + s.StreamID + " " + Join(s.Texts, "|")); };
  w.FinishStop = [&log](const StopStream& s) { log.Add("finish stop " + s.StreamID); };
  w.ClosePane = [&log](const ClosePane& c) { log.Add("close " + c.PaneId); };
  w.RestartAgent = [&log](const RestartAgent& r, const std::vector<std::pair<std::string, std::string>>&) {
    log.Add("restart " + r.PaneId);
    return errors::Status{};
  };
  w.NewPin = [](const NewPin&) -> errors::Result<std::string> { return std::string("654321"); };
  w.SetOption = [&log](const SetOption& o) { log.Add("set " + o.Name); };
  w.SelectWindow = [&log](const SelectWindow& s) { log.Add("select " + s.Window); };
  w.SaveSession = [](const SaveSession&) {};
  w.KillProcess = [&log](int64_t pid) { log.Add("kill " + std::to_string(pid)); };
  w.KillLobby = [&log] { log.Add("kill lobby"); };
  w.StopGrace = 50ms;
  return w;
}

Options TestOptions(Work w) {
  Options o;
  o.ServerHost = "127.0.0.1:1";
  o.work = std::move(w);
  o.chat = false;
  return o;
}

TEST(OrchestratorOwner, BroadcastLifeOnTheLoop) {
  testsupport::Sandbox sb;
  types::SharedStatus status;
  auto events = status.Subscribe();
  CallLog log;
  Gate startGate;
  Work w = LoggingWork(log);
  w.StartStream = [&](const stream::StartRequest&) -> stream::StartResult {
    startGate.Wait();
    return Started("abc");
  };
  Orchestrator o(status, TestOptions(std::move(w)));
  o.Start();

  o.Send(types::StartStreamRequestMsg{true, true});
  // The phase event comes before any result of the start.
  EXPECT_EQ(Pop(events), R"({"type":"phase","phase":"starting"})");
  EXPECT_EQ(status.Snapshot().Phase, types::Phase::kStarting);
  // The loop is not held by the start running on the pool.
  o.Send(types::ChatMsgReceived{types::ChatMsg{.Type = "viewers", .Count = 5}});
  EXPECT_TRUE(testsupport::WaitFor([&] { return status.Snapshot().Viewers == 5; }));
  startGate.Open();
  EXPECT_EQ(Pop(events), R"({"type":"pane_added","paneId":"main","name":"Main"})");
  EXPECT_EQ(Pop(events), R"({"type":"phase","phase":"live","streamId":"abc"})");
  // The uptime timer keeps the status current while live, and the lobby
  // goes a moment after, moving the owner into the stream.
  EXPECT_TRUE(testsupport::WaitFor([&] { return status.Snapshot().Uptime == "1s"; }, 5000));
  EXPECT_TRUE(testsupport::WaitFor([&] { return log.Has("kill lobby"); }, 10000));
  o.Send(types::ControlStopMsg{"bye", "", "", "", {}});
  ASSERT_TRUE(o.WaitQuit(10s));
  EXPECT_EQ(status.Snapshot().Phase, types::Phase::kStopping);
  auto calls = log.Take();
  // The stop's halves in order, the grace period between them.
  auto begin = std::find(calls.begin(), calls.end(), "begin stop abc bye|||");
  auto finish = std::find(calls.begin(), calls.end(), "finish stop abc");
  ASSERT_NE(begin, calls.end()) << Join(calls, ", ");
  ASSERT_NE(finish, calls.end()) << Join(calls, ", ");
  EXPECT_LT(begin, finish);
  o.Shutdown(5s);
  // After the end nothing is done any more.
  o.Send(types::StartStreamRequestMsg{});
  EXPECT_TRUE(log.Take().empty());
}

TEST(OrchestratorOwner, StopWhileWaitingEndsAtOnce) {
  types::SharedStatus status;
  CallLog log;
  Orchestrator o(status, TestOptions(LoggingWork(log)));
  o.Start();
  o.Send(types::ControlStopMsg{});
  EXPECT_TRUE(o.WaitQuit(5s));
  o.Shutdown(0s);
  // Nothing was started; the lobby goes, which ends the owner's attach.
  EXPECT_EQ(log.Take(), std::vector<std::string>{"kill lobby"});
}

// A request that waits for an answer gets it once the status shows it.
TEST(OrchestratorOwner, AnswersComeAfterTheStatusShowsThem) {
  types::SharedStatus status;
  CallLog log;
  Work w = LoggingWork(log);
  Gate never;
  w.StartStream = [&](const stream::StartRequest&) -> stream::StartResult {
    never.Wait();
    return types::StreamErrorMsg{errors::New("x")};
  };
  Orchestrator o(status, TestOptions(std::move(w)));
  o.Start();
  auto v = std::make_shared<types::Verdict>();
  o.Send(types::StartStreamRequestMsg{true, true, "", v});
  auto answer = v->WaitFor(5000ms);
  ASSERT_TRUE(answer);
  EXPECT_FALSE(*answer);
  EXPECT_EQ(status.Snapshot().Phase, types::Phase::kStarting);
  never.Open();
  o.Shutdown(0s);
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
    Work w = DefaultWork();
    w.StartStream = [](const stream::StartRequest&) -> stream::StartResult { return Started("abc"); };
    w.SpawnPane = [](const stream::PaneRequest& r) -> errors::Result<types::PaneInfo> {
      if (auto st = tmux::NewWindow(r.sessionName, r.paneId, "echo agent " + r.paneId + "; sleep 600"); !st)
        return tl::unexpected(st.error());
      return Pane(r.paneId);
    };
    w.RestartAgent = [](const RestartAgent& r, const std::vector<std::pair<std::string, std::string>>&) {
      return tmux::RespawnPane(r.Session, r.PaneId, "echo restarted " + r.ClaudeSessionID + "; sleep 600");
    };
    orch_ = std::make_unique<Orchestrator>(status_, TestOptions(std::move(w)));
    orch_->Start();
    orch_->Send(types::StartStreamRequestMsg{});
    ASSERT_TRUE(testsupport::WaitFor([&] { return status_.Snapshot().Phase == types::Phase::kLive; }));
  }
  void TearDown() override { orch_->Shutdown(10s); }
  // The window names, sorted (tmux gives a new window the lowest free index).
  std::string Windows() {
    std::istringstream in(tmux_.Run({"list-windows", "-t", "=orvane-abc:", "-F", "#{window_name}"}));
    std::vector<std::string> names;
    for (std::string w; std::getline(in, w);) names.push_back(w);
    std::sort(names.begin(), names.end());
    return Join(names, "\n") + "\n";
  }
  std::string Shown() { return tmux_.Run({"display-message", "-p", "-t", "=orvane-abc:", "#{window_name}"}); }
  // The published panes become json within the wait's bound.
  bool PanesAre(const std::string& json) {
    std::string panes;
    bool ok = testsupport::WaitFor([&] {
      panes = jsonutil::Compact(types::ToJson(status_.Snapshot().Panes));
      return panes == json;
    });
    EXPECT_TRUE(ok) << "panes " << panes << "; want " << json;
    return ok;
  }
  bool Restarted(const std::string& window) {
    return tmux_.Capture("=orvane-abc:=" + window).find("restarted") != std::string::npos;
  }

  testsupport::Sandbox sb_;
  testsupport::Tmux tmux_{sb_};
  types::SharedStatus status_;
  std::unique_ptr<Orchestrator> orch_;
};

const char kPanes3At3[] = R"([{"paneId":"main","name":"Main","active":false},{"paneId":"pane2","name":"Pane 2","active":false},)"
                          R"({"paneId":"pane3","name":"Pane 3","active":true}])";
const char kPanes3At2[] = R"([{"paneId":"main","name":"Main","active":false},{"paneId":"pane2","name":"Pane 2","active":true},)"
                          R"({"paneId":"pane3","name":"Pane 3","active":false}])";
const char kMainAndPane3At1[] = R"([{"paneId":"main","name":"Main","active":true},{"paneId":"pane3","name":"Pane 3","active":false}])";
const char kMainAndPane3At3[] = R"([{"paneId":"main","name":"Main","active":false},{"paneId":"pane3","name":"Pane 3","active":true}])";

TEST_F(PanesInTmux, TheKeysActOnTheWindowTheOwnerLooksAt) {
  // Two presses before either pane exists.
  orch_->Send(types::FKeyActionMsg{"f2"});
  orch_->Send(types::FKeyActionMsg{"f2"});
  ASSERT_TRUE(testsupport::WaitFor([&] { return Windows() == "main\npane2\npane3\n"; })) << Windows();
  ASSERT_TRUE(PanesAre(kPanes3At3));

  // The owner goes to pane2 with tmux's own command, not an F-key.
  tmux_.Run({"select-window", "-t", "=orvane-abc:=pane2"});
  ASSERT_TRUE(PanesAre(kPanes3At2));

  // F6 restarts pane2's agent, and no other.
  orch_->Send(types::FKeyActionMsg{"f6"});
  EXPECT_TRUE(testsupport::WaitFor([&] { return Restarted("pane2"); })) << tmux_.Capture("=orvane-abc:=pane2");
  EXPECT_FALSE(Restarted("main"));
  EXPECT_FALSE(Restarted("pane3"));

  // F5 closes pane2 and nothing else; the owner is shown the pane before it.
  orch_->Send(types::FKeyActionMsg{"f5"});
  ASSERT_TRUE(testsupport::WaitFor([&] { return Windows() == "main\npane3\n"; })) << Windows();
  ASSERT_TRUE(PanesAre(kMainAndPane3At1));
  EXPECT_EQ(Shown(), "main\n");
  EXPECT_EQ(tmux_.RunStatus({"has-session", "-t", "=orvane-abc-ttyd-pane20"}), 0) << "pane20's session is not pane2's";

  // F4 moves the owner to pane3, tmux's own command back to main.
  orch_->Send(types::FKeyActionMsg{"f4"});
  ASSERT_TRUE(testsupport::WaitFor([&] { return Shown() == "pane3\n"; })) << Shown();
  ASSERT_TRUE(PanesAre(kMainAndPane3At3));
  tmux_.Run({"select-window", "-t", "=orvane-abc:=main"});
  ASSERT_TRUE(PanesAre(kMainAndPane3At1));

  // F5 in main closes nothing.
  orch_->Send(types::FKeyActionMsg{"f5"});
  orch_->Send(types::FKeyActionMsg{"f2"});  // a later key, handled after the f5
  ASSERT_TRUE(testsupport::WaitFor([&] { return Windows() == "main\npane3\npane4\n"; })) << Windows();
}

}  // namespace
}  // namespace orvane::orchestrator
