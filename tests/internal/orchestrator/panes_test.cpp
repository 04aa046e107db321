// The panes on the air: the owner forwards each agent pane through its own
// relay, with the real stream::SpawnPane (fake claude on PATH, orvane-ttyd
// beside this binary) in a private tmux server, and the fake broadcast
// server as the server. Only the start is cut short: it makes the stream's
// session and its main pane, and none of the server's registration.
//
// This binary also plays the F-key bar: SpawnFKeyBar runs our own executable
// with "fkeybar", and main() below answers that by waiting, instead of
// running the tests again inside the pane.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "../broadcast/fake_server.h"
#include "../stream/fake_claude.h"
#include "internal/orchestrator/orchestrator.h"
#include "jsonutil/jsonutil.h"
#include "support/sandbox.h"

namespace orvane::orchestrator {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using broadcast::testing::FakeServer;
using testsupport::WaitFor;

const char kCapabilities[] = R"({"keyboard":false,"subtype":"capabilities","type":"metadata"})";

// Whether pid is our child that has exited and is not yet reaped.
bool Unreaped(int64_t pid) {
  siginfo_t si{};
  return waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         si.si_pid == static_cast<pid_t>(pid);
}

class PanesOnTheAir : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"ORVANE_EXTRA_PLUGINS", "ORVANE_APPEND_SYSTEM_PROMPT", "ORVANE_INITIAL_PROMPT_FILE",
                          "ORVANE_KEYBOARD_PIN", "TOLVERN_SERVER", "TERM_PROGRAM", "TMUX_PANE"})
      env_.Set(v, std::nullopt);
    const std::string out = sb_.Path("out");
    fs::create_directories(out);
    const std::string bin = fs::path(stream::testing::WriteFakeClaude(sb_, "bin", out)).parent_path();
    const char* path = std::getenv("PATH");
    env_.Set("PATH", bin + ":" + (path ? path : "/usr/bin:/bin"));
    oldCwd_ = fs::current_path();
    fs::current_path(sb_.Root());
    tmux_.Run({"new-session", "-d", "-s", "orvane-s1", "-n", "info", "-x", "120", "-y", "30", "cat"});

    Work w = DefaultWork();
    w.StartStream = [this](const stream::StartRequest&) -> stream::StartResult {
      auto pane = spawn(stream::PaneRequest{"orvane-s1", "s1", "main", "Main", "", {}});
      if (!pane) return types::StreamErrorMsg{pane.error()};
      types::StreamStartedMsg m;
      m.StreamID = "s1";
      m.PID = pane->TtydPID;
      m.ClaudeSessionID = pane->ClaudeSessionID;
      m.Capabilities = kCapabilities;
      m.MainPane = *pane;
      return m;
    };
    w.SpawnPane = [this](const stream::PaneRequest& r) { return spawn(r); };
    w.KillProcess = [this](int64_t pid) {
      {
        std::lock_guard<std::mutex> lk(mu_);
        killed_[pid] = Unreaped(pid);
      }
      stream::KillTerminalServer(pid);
    };
    Options o;
    o.ServerHost = server_.Host();
    o.work = std::move(w);
    o.chat = false;
    orch_ = std::make_unique<Orchestrator>(status_, std::move(o));
    orch_->Start();
    orch_->Send(types::StartStreamRequestMsg{});
    ASSERT_TRUE(WaitFor([&] { return status_.Snapshot().Phase == types::Phase::kLive; }, 10000));
    ASSERT_TRUE(server_.WaitCount("connect", 1, 10000));
  }
  void TearDown() override {
    orch_->Shutdown(10s);
    // The terminal servers the owner did not reap are still ours.
    std::lock_guard<std::mutex> lk(mu_);
    for (const auto& p : panes_)
      if (!killed_.contains(p.TtydPID)) stream::KillTerminalServer(p.TtydPID);
    fs::current_path(oldCwd_);
  }

  errors::Result<types::PaneInfo> spawn(const stream::PaneRequest& r) {
    auto pane = stream::SpawnPane(r);
    if (pane) {
      std::lock_guard<std::mutex> lk(mu_);
      panes_.push_back(*pane);
    }
    return pane;
  }
  types::PaneInfo PaneOf(const std::string& id) {
    std::lock_guard<std::mutex> lk(mu_);
    for (const auto& p : panes_)
      if (p.PaneId == id) return p;
    return {};
  }

  // All terminal output the server got after its n-th connection (1-based).
  std::string OutputAfterConnect(size_t n) {
    std::string out;
    size_t connects = 0;
    for (const auto& e : server_.Events()) {
      if (e.value("ev", "") == "connect") ++connects;
      else if (connects >= n && e.value("ev", "") == "binary") out += testsupport::Unb64(e.value("b64", ""));
    }
    return out;
  }
  bool ServerSees(size_t connect, const std::string& text) {
    return WaitFor([&] { return OutputAfterConnect(connect).find(text) != std::string::npos; }, 10000);
  }
  bool ServerGotText(const std::string& text, int timeoutMs = 10000) {
    return WaitFor(
        [&] {
          for (const auto& e : server_.Of("text"))
            if (e.value("data", "") == text) return true;
          return false;
        },
        timeoutMs);
  }
  std::vector<std::string> ConnectURLs() {
    std::vector<std::string> urls;
    for (const auto& e : server_.Of("connect")) urls.push_back(e.value("url", ""));
    return urls;
  }
  std::string Display(const std::string& target, const std::string& format) {
    return stream::testing::Display(tmux_, target, format);
  }
  std::string Panes() { return jsonutil::Compact(types::ToJson(status_.Snapshot().Panes)); }
  bool PanesAre(const std::string& json) {
    bool ok = WaitFor([&] { return Panes() == json; });
    EXPECT_TRUE(ok) << "panes " << Panes() << "; want " << json;
    return ok;
  }

  testsupport::Sandbox sb_;
  stream::testing::EnvGuard env_;
  FakeServer server_;
  testsupport::Tmux tmux_{sb_};
  types::SharedStatus status_;
  std::unique_ptr<Orchestrator> orch_;
  fs::path oldCwd_;
  std::mutex mu_;                      // guards panes_ and killed_
  std::vector<types::PaneInfo> panes_;  // every pane made, from the pool
  std::map<int64_t, bool> killed_;      // pids the owner killed: unreaped then?
};

const char kMainAndPane2At1[] = R"([{"paneId":"main","name":"Main","active":true},)"
                                R"({"paneId":"pane2","name":"Pane 2","active":false}])";
const char kMainAndPane2At2[] = R"([{"paneId":"main","name":"Main","active":false},)"
                                R"({"paneId":"pane2","name":"Pane 2","active":true}])";

// The pane's output goes through ttyd and the relay as it is, and the first
// metadata follows on the main pane's relay.
TEST_F(PanesOnTheAir, ThePaneReachesTheServer) {
  EXPECT_EQ(ConnectURLs(), (std::vector<std::string>{"/api/lives/broadcast/ws?streamId=s1&paneId=main"}));
  EXPECT_TRUE(ServerSees(1, "FAKE CLAUDE READY")) << OutputAfterConnect(1);
  tmux_.Run({"send-keys", "-t", "orvane-s1:main.0", "typed-by-the-owner-42 [x] {y} 'z'", "Enter"});
  EXPECT_TRUE(ServerSees(1, "typed-by-the-owner-42 [x] {y} 'z'")) << OutputAfterConnect(1);
  // ttyd's client sits in the pane's grouped session, on the agent window.
  EXPECT_EQ(Display("=orvane-s1-ttyd-main:", "#{window_name}"), "main");
  // The connection is reported: the pane is not shown reconnecting.
  EXPECT_TRUE(WaitFor([&] { return status_.Snapshot().Reconnecting.empty(); }));
  EXPECT_TRUE(ServerGotText(kCapabilities));
}

// The window the owner looks at in tmux (however they got there) is the
// active pane, for the status and for the viewers; a second pane gets a
// relay of its own; the end ends every relay.
TEST_F(PanesOnTheAir, TheWindowTheOwnerSelectsIsTheActivePane) {
  orch_->Send(types::FKeyActionMsg{"f2"});
  ASSERT_TRUE(server_.WaitCount("connect", 2, 10000));
  EXPECT_EQ(ConnectURLs()[1], "/api/lives/broadcast/ws?streamId=s1&paneId=pane2");
  ASSERT_TRUE(PanesAre(kMainAndPane2At2));
  EXPECT_TRUE(ServerGotText(ActivePaneMetadata("pane2")));

  tmux_.Run({"select-window", "-t", "=orvane-s1:=main"});
  ASSERT_TRUE(PanesAre(kMainAndPane2At1));
  EXPECT_TRUE(ServerGotText(ActivePaneMetadata("main")));
  // A screen window leaves the pane the owner came from active.
  tmux_.Run({"select-window", "-t", "=orvane-s1:=info"});
  EXPECT_FALSE(WaitFor([&] { return Panes() != kMainAndPane2At1; }, 500)) << Panes();
  tmux_.Run({"select-window", "-t", "=orvane-s1:=pane2"});
  ASSERT_TRUE(PanesAre(kMainAndPane2At2));

  EXPECT_EQ(server_.Of("close").size(), 0u);
  orch_->Shutdown(10s);
  EXPECT_TRUE(server_.WaitCount("close", 2)) << server_.Of("close").size();
}

TEST_F(PanesOnTheAir, AReconnectingRelayReusesTheGroupSession) {
  ASSERT_TRUE(ServerSees(1, "FAKE CLAUDE READY"));
  // The server drops the relay; its next session runs ttyd's attach line
  // again while the group session from the first one still exists.
  server_.Command("END");
  ASSERT_TRUE(server_.WaitCount("connect", 2, 15000));
  tmux_.Run({"send-keys", "-t", "orvane-s1:main.0", "after-reconnect-7", "Enter"});
  EXPECT_TRUE(ServerSees(2, "after-reconnect-7")) << OutputAfterConnect(2);
  EXPECT_EQ(tmux_.Run({"list-sessions", "-F", "#{session_name}"}), "orvane-s1\norvane-s1-ttyd-main\n");
  EXPECT_EQ(Display("=orvane-s1-ttyd-main:", "#{window_name}"), "main");
  EXPECT_TRUE(WaitFor([&] { return status_.Snapshot().Reconnecting.empty(); }));
}

// A ttyd that ends on its own takes its pane off the air: its relay ends,
// the pane shows as failed, and its pid stays a zombie of ours until the
// owner reaps it, so no kill by that pid can reach another process.
TEST_F(PanesOnTheAir, AnEndedTtydEndsItsRelayAndFailsThePane) {
  orch_->Send(types::FKeyActionMsg{"f2"});
  ASSERT_TRUE(server_.WaitCount("connect", 2, 10000));
  const types::PaneInfo pane2 = PaneOf("pane2"), main = PaneOf("main");
  ASSERT_GT(pane2.TtydPID, 0);

  ASSERT_EQ(kill(static_cast<pid_t>(pane2.TtydPID), SIGKILL), 0);
  EXPECT_TRUE(server_.WaitCount("close", 1, 10000));
  EXPECT_TRUE(WaitFor([&] { return status_.Snapshot().Failed == std::vector<std::string>{"pane2"}; }))
      << ::testing::PrintToString(status_.Snapshot().Failed);
  EXPECT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> lk(mu_);
    return killed_.contains(pane2.TtydPID);
  }));
  std::lock_guard<std::mutex> lk(mu_);
  EXPECT_EQ(killed_, (std::map<int64_t, bool>{{pane2.TtydPID, true}})) << "killed while still unreaped, and alone";
  errno = 0;
  EXPECT_EQ(waitpid(static_cast<pid_t>(pane2.TtydPID), nullptr, WNOHANG), -1) << "reaped by the owner";
  EXPECT_EQ(errno, ECHILD);
  // The other pane stays on the air.
  EXPECT_EQ(kill(static_cast<pid_t>(main.TtydPID), 0), 0);
  EXPECT_EQ(server_.Of("close").size(), 1u);
}

}  // namespace
}  // namespace orvane::orchestrator

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "fkeybar") == 0) {
    for (;;) pause();
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
