// The stop sequence against a private tmux server, stand-in ttyd processes and
// a fake broadcast server that records the end event.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "internal/session/session.h"
#include "internal/stream/lifecycle.h"
#include "internal/util/util.h"
#include "jsonutil/jsonutil.h"
#include "proc/proc.h"
#include "support/peer.h"
#include "support/sandbox.h"

namespace orvane::stream {
namespace {

namespace fs = std::filesystem;

struct StopOptions {
  std::chrono::milliseconds gracePeriod{0};
  std::chrono::milliseconds eventTimeout = kSessionEventTimeout;
};
const StopOptions kNoWait{.gracePeriod = std::chrono::milliseconds(0),
                          .eventTimeout = std::chrono::milliseconds(2000)};

// The stop as the orchestrator carries it out: the first half, the grace
// period (its timer), the second half.
void StopStream(int64_t pid, const std::string& sessionName, const std::string& streamID,
                const std::vector<types::PaneInfo>& panes, bool keepTmux, const std::vector<std::string>& texts,
                const StopOptions& o) {
  BeginStop(sessionName, streamID, panes, texts, o.eventTimeout);
  std::this_thread::sleep_for(o.gracePeriod);
  FinishStop(pid, sessionName, streamID, panes, keepTmux);
}

// The server's record of the next POST, or an empty object.
jsonutil::json NextPost(testsupport::Peer& server) {
  auto rec = jsonutil::Parse(server.ReadLine());
  if (!rec || !rec->is_object()) return jsonutil::json::object();
  return *rec;
}

// A child that stands in for a ttyd; reaped by Ended or, failing that, by the
// destructor.
struct StandIn {
  pid_t pid = -1;
  int status = 0;
  bool reaped = false;
  StandIn() {
    proc::StartOptions o;
    o.argv = {"sleep", "600"};
    pid = *proc::Start(o);
  }
  ~StandIn() {
    if (reaped) return;
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  // Ended by the stop: asked with SIGTERM (which sleep obeys), or killed.
  bool Ended() {
    testsupport::WaitFor([&] { return reaped || (reaped = waitpid(pid, &status, WNOHANG) == pid); }, 3000);
    return reaped && WIFSIGNALED(status) && (WTERMSIG(status) == SIGTERM || WTERMSIG(status) == SIGKILL);
  }
};

types::PaneInfo Pane(const std::string& id, int64_t ttydPid) {
  types::PaneInfo p;
  p.PaneId = id;
  p.Name = id;
  p.TtydPID = ttydPid;
  return p;
}

void WriteSession(const std::string& id, const std::string& host) {
  types::SessionFile sf;
  sf.StreamID = id;
  sf.ServerHost = host;
  sf.PID = getpid();
  ASSERT_TRUE(session::WriteSessionFile(sf));
}

TEST(StopStream, EndEventBodies) {
  struct Case {
    const char* name;
    std::vector<std::string> texts;
    const char* jobId;  // nullptr: unset
    const char* want;
  } cases[] = {
      {"all texts empty", {"", "", "", ""}, nullptr, R"({"event":"end","streamId":"abc"})"},
      {"no texts at all", {}, nullptr, R"({"event":"end","streamId":"abc"})"},
      {"message, commit and branch without conclusion",
       {"done", "", "1a2b3c", "main"},
       nullptr,
       R"({"event":"end","gitBranch":"main","gitCommit":"1a2b3c","message":"done","streamId":"abc"})"},
      {"all four",
       {"done", "success", "1a2b3c", "main"},
       nullptr,
       R"({"conclusion":"success","event":"end","gitBranch":"main","gitCommit":"1a2b3c","message":"done","streamId":"abc"})"},
      {"only a message", {"bye"}, nullptr, R"({"event":"end","message":"bye","streamId":"abc"})"},
      {"job id", {"", "", "", ""}, "job-7", R"({"event":"end","jobId":"job-7","streamId":"abc"})"},
      {"empty job id", {"", "", "", ""}, "", R"({"event":"end","streamId":"abc"})"},
      {"a secret in the owner's texts",
       {"pushed with ghp_aBcDeFgHiJkLmNoPqRsTuVwXyZ0123456789", "success", "1a2b3c", "main"},
       nullptr,
       R"({"conclusion":"success","event":"end","gitBranch":"main","gitCommit":"1a2b3c","message":"pushed with ghp_************************************","streamId":"abc"})"},
      {"texts that need escaping",
       {"say \"hi\"\n", "", "", ""},
       nullptr,
       R"({"event":"end","message":"say \"hi\"\n","streamId":"abc"})"},
  };
  testsupport::Sandbox sb;
  testsupport::Peer server("fake-broadcast.js");
  testsupport::SetEnv("DEDEZUDU_SERVER", ("127.0.0.1:" + server.Ready()).c_str());
  for (const auto& c : cases) {
    if (c.jobId) testsupport::SetEnv("DEDEZUDU_JOB_ID", c.jobId);
    else testsupport::SetEnv("DEDEZUDU_JOB_ID", std::nullopt);
    StopStream(0, "orvane-abc", "abc", {}, true, c.texts, kNoWait);
    auto post = NextPost(server);
    EXPECT_EQ(jsonutil::String(post, "path"), "/api/lives/session-event") << c.name;
    EXPECT_EQ(jsonutil::String(post, "body"), c.want) << c.name;
  }
  testsupport::SetEnv("DEDEZUDU_JOB_ID", std::nullopt);
}

TEST(StopStream, EndEventGoesToTheServerOfTheStreamsSessionFile) {
  testsupport::Sandbox sb;
  testsupport::Peer server("fake-broadcast.js");
  testsupport::SetEnv("DEDEZUDU_SERVER", "127.0.0.1:1");  // nothing listens there
  // Another running stream's file comes first in name order; the stream's own
  // file names the server it registered at.
  WriteSession("aaa", "127.0.0.1:1");
  WriteSession("abc", "127.0.0.1:" + server.Ready());
  StopStream(0, "orvane-abc", "abc", {}, true, {}, kNoWait);
  EXPECT_EQ(jsonutil::String(NextPost(server), "body"), R"({"event":"end","streamId":"abc"})");
}

TEST(StopStream, WithoutOwnFileTheRunningStreamsServerIsUsed) {
  testsupport::Sandbox sb;
  testsupport::Peer server("fake-broadcast.js");
  testsupport::SetEnv("DEDEZUDU_SERVER", "127.0.0.1:1");
  WriteSession("other", "127.0.0.1:" + server.Ready());
  StopStream(0, "orvane-abc", "abc", {}, true, {}, kNoWait);
  EXPECT_EQ(jsonutil::String(NextPost(server), "body"), R"({"event":"end","streamId":"abc"})");
}

TEST(StopStream, FilesAreGoneEvenWhenTheServerIsUnreachable) {
  testsupport::Sandbox sb;
  auto port = util::FindFreePort();
  ASSERT_TRUE(port);
  const std::string dead = "127.0.0.1:" + std::to_string(*port);
  testsupport::SetEnv("DEDEZUDU_SERVER", dead.c_str());
  WriteSession("abc", dead);
  WriteSession("abd", dead);
  auto cursors = session::TranscriptCursorDir("abc");
  ASSERT_TRUE(cursors);
  sb.WriteFile(*cursors + "/session-1.cursor", "42");
  sb.WriteFile(*cursors + "/sub/agent.cursor", "7");

  StopStream(0, "orvane-abc", "abc", {}, true, {"bye", "", "", ""}, kNoWait);

  EXPECT_FALSE(util::FileExists(*session::SessionFilePath("abc")));
  EXPECT_FALSE(util::FileExists(*cursors));
  // Another stream's file stays.
  EXPECT_TRUE(util::FileExists(*session::SessionFilePath("abd")));
}

TEST(StopStream, ServerThatNeverAnswersDoesNotHoldTheStop) {
  testsupport::Sandbox sb;
  testsupport::Peer server("fake-broadcast.js", {"--hang", "/api/lives/session-event"});
  testsupport::SetEnv("DEDEZUDU_SERVER", ("127.0.0.1:" + server.Ready()).c_str());
  WriteSession("abc", "127.0.0.1:" + server.Ready());
  StopStream(0, "orvane-abc", "abc", {}, true, {},
             {.gracePeriod = std::chrono::milliseconds(0), .eventTimeout = std::chrono::milliseconds(300)});
  EXPECT_EQ(jsonutil::String(NextPost(server), "body"), R"({"event":"end","streamId":"abc"})");
  EXPECT_FALSE(util::FileExists(*session::SessionFilePath("abc")));
}

TEST(StopStream, TtydsAreKilledAndTmuxSessionsUnlessKept) {
  for (bool keepTmux : {true, false}) {
    SCOPED_TRACE(keepTmux ? "keepTmux" : "kill tmux");
    testsupport::Sandbox sb;
    testsupport::Tmux tmux(sb);
    testsupport::SetEnv("DEDEZUDU_SERVER", "127.0.0.1:1");
    for (const char* s : {"orvane-abc", "orvane-abcd", "orvane-abc-ttyd-main", "orvane-abc-ttyd-pane2"})
      tmux.Run({"new-session", "-d", "-s", s, "sleep 600"});
    StandIn mainTtyd, secondTtyd, unrelated;
    std::vector<types::PaneInfo> panes{Pane("main", mainTtyd.pid), Pane("pane2", secondTtyd.pid),
                                       Pane("pane3", 0)};

    StopStream(mainTtyd.pid, "orvane-abc", "abc", panes, keepTmux, {}, kNoWait);

    EXPECT_TRUE(mainTtyd.Ended());
    EXPECT_TRUE(secondTtyd.Ended());
    EXPECT_EQ(kill(unrelated.pid, 0), 0) << "a process no pane names was killed";
    std::string want = keepTmux ? "orvane-abc\norvane-abc-ttyd-main\norvane-abc-ttyd-pane2\norvane-abcd\n"
                                : "orvane-abcd\n";
    EXPECT_EQ(tmux.Run({"list-sessions", "-F", "#{session_name}"}), want);
  }
}

// The key bars go first, before the grace period: no key acts while the
// stream stops, and with the owner gone the viewers would see them. Only the
// stream's own windows lose theirs.
TEST(StopStream, TheKeyBarsGoBeforeTheGracePeriod) {
  testsupport::Sandbox sb;
  testsupport::Tmux tmux(sb);
  testsupport::SetEnv("DEDEZUDU_SERVER", "127.0.0.1:1");
  for (const char* s : {"orvane-abc", "orvane-abcd"}) {
    tmux.Run({"new-session", "-d", "-s", s, "-n", "main", "sleep 600"});
    tmux.Run({"split-window", "-v", "-l", "2", "-t", "=" + std::string(s) + ":=main", "sleep 600"});
  }
  tmux.Run({"new-window", "-d", "-t", "=orvane-abc:", "-n", "pane2", "sleep 600"});
  tmux.Run({"split-window", "-v", "-l", "2", "-t", "=orvane-abc:=pane2", "sleep 600"});
  auto panes = [&](const std::string& window) { return tmux.Run({"list-panes", "-t", window, "-F", "#{pane_index}"}); };
  std::thread stop([] {
    StopStream(0, "orvane-abc", "abc", {Pane("main", 0), Pane("pane2", 0)}, true, {},
               {.gracePeriod = std::chrono::milliseconds(1500), .eventTimeout = std::chrono::milliseconds(300)});
  });
  EXPECT_TRUE(testsupport::WaitFor(
      [&] { return panes("=orvane-abc:=main") == "0\n" && panes("=orvane-abc:=pane2") == "0\n"; }, 1000))
      << "within the grace period";
  stop.join();
  EXPECT_EQ(panes("=orvane-abcd:=main"), "0\n1\n");
}

TEST(StopStream, KillsOnlyTheStreamsOwnSessionsByExactName) {
  testsupport::Sandbox sb;
  testsupport::Tmux tmux(sb);
  testsupport::SetEnv("DEDEZUDU_SERVER", "127.0.0.1:1");
  // Neither orvane-ab nor its group sessions exist; sessions whose names begin
  // with them belong to another stream.
  tmux.Run({"new-session", "-d", "-s", "orvane-abc", "sleep 600"});
  tmux.Run({"new-session", "-d", "-s", "orvane-ab-ttyd-main2", "sleep 600"});
  StopStream(0, "orvane-ab", "ab", {Pane("main", 0)}, false, {}, kNoWait);
  EXPECT_EQ(tmux.Run({"list-sessions", "-F", "#{session_name}"}), "orvane-ab-ttyd-main2\norvane-abc\n");
}

}  // namespace
}  // namespace orvane::stream
