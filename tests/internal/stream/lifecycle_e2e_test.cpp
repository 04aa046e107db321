// A broadcast's start and stop without stand-ins: the real start opens the
// main pane (fake claude on PATH, orvane-ttyd beside this binary) in a
// private tmux server against the fake broadcast server, and the real stop's
// two halves take it all down again. The relay that forwards the pane is the
// orchestrator's, tested with it.
//
// This binary also plays the info, help and F-key bar screens: they run our
// own executable with "fkeybar", and main() below answers that by printing
// what it got and waiting, instead of running the tests again inside tmux.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "../broadcast/fake_server.h"
#include "fake_claude.h"
#include "internal/session/session.h"
#include "internal/stream/lifecycle.h"
#include "internal/stream/pane.h"
#include "jsonutil/jsonutil.h"
#include "support/sandbox.h"

namespace orvane::stream {
namespace {

namespace fs = std::filesystem;
using broadcast::testing::FakeServer;
using testsupport::WaitFor;

TEST(StreamLifecycle, StartLiveAndStop) {
  testsupport::Sandbox sb;
  testing::EnvGuard env;
  for (const char* v : {"ORVANE_EXTRA_PLUGINS", "ORVANE_APPEND_SYSTEM_PROMPT", "ORVANE_INITIAL_PROMPT_FILE",
                        "ORVANE_KEYBOARD_PIN", "TOLVERN_SERVER", "TERM_PROGRAM", "TMUX_PANE", "DEDEZUDU_JOB_ID",
                        "DEDEZUDU_PROJECT"})
    env.Set(v, std::nullopt);
  FakeServer server({"--reply", "/api/lives/auth-config", R"({"authRequired":false})", "--reply",
                     "/api/lives/session-event", R"({"ok":true,"pin":"4321","env":{"ORVANE_KEYBOARD_PIN":"4321"}})"});
  env.Set("DEDEZUDU_SERVER", server.Host());
  const std::string out = sb.Path("out");
  fs::create_directories(out);
  const std::string bin = fs::path(testing::WriteFakeClaude(sb, "bin", out)).parent_path();
  env.Set("PATH", bin + ":" + std::getenv("PATH"));
  const fs::path oldCwd = fs::current_path();
  fs::current_path(sb.Root());
  testsupport::Tmux tmux(sb);

  StartRequest request;
  request.shareProjectInfo = true;
  request.resumeStreamID = "e2e";
  auto result = StartStream(request);
  ASSERT_TRUE(std::holds_alternative<types::StreamStartedMsg>(result))
      << std::get<types::StreamErrorMsg>(result).Err->message;
  auto started = std::get<types::StreamStartedMsg>(std::move(result));

  EXPECT_EQ(started.PinCode, "4321");
  EXPECT_GT(started.PID, 0);
  EXPECT_EQ(started.PID, started.MainPane.TtydPID);
  EXPECT_EQ(tmux.Run({"list-windows", "-t", "orvane-e2e", "-F", "#{window_name}"}), "info\nhelp\nmain\n");
  EXPECT_TRUE(WaitFor([&] {
    return tmux.Capture("orvane-e2e:info").find("ARGS fkeybar --info --stream-id e2e") != std::string::npos;
  })) << tmux.Capture("orvane-e2e:info");

  // Claude Code runs in the main pane with the conversation the session file
  // records.
  const std::string paneNumber =
      tmux.Run({"display-message", "-p", "-t", "orvane-e2e:main.0", "#{pane_id}"}).substr(1);
  const std::string argvFile = out + "/argv-" + paneNumber.substr(0, paneNumber.size() - 1);
  ASSERT_TRUE(WaitFor([&] { return fs::exists(argvFile); }));
  EXPECT_EQ(testing::ReadArgv(argvFile),
            (std::vector<std::string>{"--dangerously-skip-permissions", "--session-id", started.ClaudeSessionID}));
  auto sf = session::ReadSessionFile(*session::SessionFilePath("e2e"));
  ASSERT_TRUE(sf);
  EXPECT_EQ(sf->ClaudeSessionID, started.ClaudeSessionID);
  EXPECT_EQ(sf->ServerHost, server.Host());

  // The first metadata the owner sends on the main pane's relay: the
  // keyboard PIN came with the server's answer, and the project is shared.
  EXPECT_EQ(started.KeyboardPin, "4321");
  EXPECT_EQ(started.Capabilities, R"({"keyboard":true,"subtype":"capabilities","type":"metadata"})");
  auto info = jsonutil::Parse(started.StreamInfo);
  ASSERT_TRUE(info && info->is_object()) << started.StreamInfo;
  EXPECT_EQ(info->value("subtype", ""), "stream_info");
  EXPECT_EQ(info->value("type", ""), "metadata");
  EXPECT_EQ(info->value("startedAt", int64_t{0}), sf->StartedAt);
  EXPECT_EQ(info->value("workspace", ""), sf->Workspace);

  // The stop's first half tells the server the end and takes the key bars
  // away; the stream stays until the second.
  BeginStop("orvane-e2e", "e2e", {started.MainPane}, {"done", "success", "", ""});
  EXPECT_EQ(tmux.Run({"list-panes", "-t", "orvane-e2e:main", "-F", "#{pane_index}"}), "0\n");
  EXPECT_EQ(tmux.RunStatus({"has-session", "-t", "=orvane-e2e"}), 0);
  EXPECT_TRUE(fs::exists(*session::SessionFilePath("e2e")));
  FinishStop(started.PID, "orvane-e2e", "e2e", {started.MainPane}, false);

  std::vector<std::string> bodies;
  for (const auto& e : server.Of("post"))
    if (e.value("path", "") == "/api/lives/session-event") bodies.push_back(e.value("body", ""));
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0], R"({"event":"start","streamId":"e2e"})");
  EXPECT_EQ(bodies[1], R"({"conclusion":"success","event":"end","message":"done","streamId":"e2e"})");
  EXPECT_FALSE(fs::exists(*session::SessionFilePath("e2e")));
  EXPECT_NE(tmux.RunStatus({"has-session", "-t", "=orvane-e2e"}), 0);
  EXPECT_NE(tmux.RunStatus({"has-session", "-t", "=orvane-e2e-ttyd-main"}), 0);
  // The pane keeps an ended ttyd unreaped (its pid must not be reused before
  // the stop kills it), so "gone" means exited, whether reaped or not.
  EXPECT_TRUE(WaitFor([&] {
    siginfo_t si{};
    if (waitid(P_PID, static_cast<id_t>(started.PID), &si, WEXITED | WNOHANG | WNOWAIT) != 0) return true;
    return si.si_pid == static_cast<pid_t>(started.PID);
  }));

  fs::current_path(oldCwd);
}

}  // namespace
}  // namespace orvane::stream

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "fkeybar") == 0) {
    std::printf("FAKE FKEYBAR ARGS");
    for (int i = 1; i < argc; ++i) std::printf(" %s", argv[i]);
    std::printf("\n");
    std::fflush(stdout);
    for (;;) pause();
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
