// The tools that read the session registry: list_sessions, select_session,
// and share_image, which posts to the session the selection resolves to.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include "internal/control/control_fixture.h"
#include "internal/mcp/internal.h"
#include "internal/session/session.h"
#include "internal/util/util.h"
#include "mcp_child.h"
#include "proc/proc.h"
#include "support/base64.h"
#include "support/peer.h"

namespace orvane::mcp::testing {
namespace {

using control::testing::ControlServerTest;

// Whole seconds since the Unix epoch, the unit used both for StartedAt and for the timestamp of an
// image post.
int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A pid that belonged to a process that has ended.
int64_t deadPid() {
  // The child must be waited for. Until its parent collects it, an ended process stays in the
  // process table as a zombie, and its pid would still look alive. If the start fails, the test is
  // marked failed and 0 is returned.
  auto pid = proc::Start({.argv = {"true"}});
  EXPECT_TRUE(pid.has_value());
  if (pid) (void)proc::Wait(*pid);
  return pid.value_or(0);
}

// The default for startedAt is evaluated afresh at each call. ASSERT_TRUE leaves only this helper,
// so after a failed write the calling test is marked failed but runs on.
void writeSession(const std::string& id, const std::string& host, const std::string& project,
                  int64_t pid, int64_t startedAt = now()) {
  types::SessionFile sf;
  sf.StreamID = id;
  sf.ServerHost = host;
  sf.Workspace = "/w/" + project;
  sf.Project = project;
  sf.StartedAt = startedAt;
  sf.PID = pid;
  auto st = session::WriteSessionFile(sf);
  ASSERT_TRUE(st.has_value()) << st.error().message;
}

// Looks for the file alone, whatever it holds; each session is one file named after its stream id.
bool sessionExists(const std::string& id) {
  return std::filesystem::exists(session::SessionsDir() + "/" + id + ".json");
}

TEST(MCPSessions, ListWithNoneRunning) {
  testsupport::Sandbox sb;
  // The only session belongs to an ended process, so the list must be empty, and the same call
  // must delete the file, which the last check looks for.
  writeSession("gone", "h", "p", deadPid());
  MCPChild server;
  auto r = server.CallTool("list_sessions");
  EXPECT_EQ(r.text, "No active orvane sessions found.");
  EXPECT_FALSE(r.isError);
  EXPECT_FALSE(sessionExists("gone"));
}

TEST(MCPSessions, ListMarksTheSelectionAndCleansStaleFiles) {
  testsupport::Sandbox sb;
  // The test's own pid is sure to be running for the whole test, so a session written with it
  // counts as live.
  int64_t me = getpid();
  // 3605 seconds is 1h0m5s and 65 seconds below is 1m5s, so the two uptimes cover the forms with
  // and without hours.
  writeSession("aaa", "h1:8080", "p1", me, now() - 3605);
  writeSession("bbb", "h2", "p2", me, now() - 65);
  writeSession("ccc", "h3", "p3", deadPid());
  // Pid 1 is a running process, yet this session is expected to be removed too, so a pid that
  // merely exists is not enough to keep a file.
  writeSession("ddd", "h4", "p4", 1);
  // A .json file that does not parse is cleaned away like a stale session, while the .txt file
  // beside it must be left alone.
  sb.WriteFile("home/.orvane/sessions/eee.json", "{not json");
  sb.WriteFile("home/.orvane/sessions/notes.txt", "kept");

  // The variable alone makes bbb the selection; select_session is not called in this test.
  MCPChild server(Env{{"ORVANE_STREAM_ID", "bbb"}});
  auto r = server.CallTool("list_sessions");
  EXPECT_FALSE(r.isError);
  // The uptime moves on while the test runs; everything else is exact.
  std::regex shape(
      "Active sessions \\(2\\):\n"
      "- \\*\\*aaa\\*\\* \xe2\x80\x94 h1:8080 \xc2\xb7 p1 \xc2\xb7 up (\\w+) \\(pid " + std::to_string(me) + "\\)\n"
      "- \\*\\*bbb\\*\\* \\(selected\\) \xe2\x80\x94 h2 \xc2\xb7 p2 \xc2\xb7 up (\\w+) \\(pid " + std::to_string(me) + "\\)");
  std::smatch m;
  // regex_match has to cover the whole text, so a third session, another order or a trailing
  // newline would fail here. The two groups capture the uptimes.
  ASSERT_TRUE(std::regex_match(r.text, m, shape)) << r.text;
  // Three values leave room for two seconds between writing the file and listing it: 3605, 3606 or
  // 3607 seconds.
  EXPECT_TRUE((std::set<std::string>{"1h0m5s", "1h0m6s", "1h0m7s"}.count(m[1]))) << m[1];
  EXPECT_TRUE((std::set<std::string>{"1m5s", "1m6s", "1m7s"}.count(m[2]))) << m[2];

  for (const char* id : {"ccc", "ddd", "eee"}) EXPECT_FALSE(sessionExists(id)) << id;
  EXPECT_TRUE(sessionExists("aaa"));
  EXPECT_TRUE(std::filesystem::exists(sb.Path("home/.orvane/sessions/notes.txt")));
}

TEST(MCPSessions, Select) {
  testsupport::Sandbox sb;
  int64_t me = getpid();
  writeSession("live1", "h1", "p1", me);
  writeSession("live2", "h2", "p2", me);
  writeSession("ended", "h3", "p3", deadPid());
  // This file lies one level above the sessions directory and parses as JSON, so the id
  // "../secret" would find it if ids were joined to the path unchecked. The case below must answer
  // "not found" instead.
  sb.WriteFile("home/.orvane/secret.json", R"({"streamId":"x","pid":1})");
  struct Case {
    json args;
    std::string text;
    bool isError;
  } cases[] = {
      {json::object(), "stream_id is required", true},
      {{{"stream_id", ""}}, "stream_id is required", true},
      {{{"stream_id", "nope"}}, "Session \"nope\" not found", true},
      {{{"stream_id", "../secret"}}, "Session \"../secret\" not found", true},
      {{{"stream_id", "a\"b\n"}}, "Session \"a\\\"b\\n\" not found", true},
      // A broadcast whose orchestrator has gone may still be chosen.
      {{{"stream_id", "ended"}}, "Selected session: ended (h3 \xc2\xb7 p3)", false},
      {{{"stream_id", "live2"}}, "Selected session: live2 (h2 \xc2\xb7 p2)", false},
  };
  MCPChild server(Env{{"ORVANE_STREAM_ID", std::nullopt}});
  // One child serves all the cases, so a later good choice replaces an earlier one. "ended" is
  // chosen first and live2 last, which is why the list must mark live2.
  for (const auto& c : cases) {
    auto r = server.CallTool("select_session", c.args);
    EXPECT_EQ(r.text, c.text) << c.args.dump();
    EXPECT_EQ(r.isError, c.isError) << c.args.dump();
  }
  // The last good choice holds; failed ones did not reset it.
  auto list = server.CallTool("list_sessions");
  EXPECT_NE(list.text.find("**live2** (selected)"), std::string::npos) << list.text;
  EXPECT_EQ(list.text.find("**live1** (selected)"), std::string::npos) << list.text;
}

// share_image has two receivers. The fake broadcast server gets the image by HTTP and reports it
// through NextPost, and the fixture's control server notes the approval request in recorder_.
class MCPShareImage : public ControlServerTest {
 protected:
  // The one POST the fake broadcast server records next, decoded.
  json NextPost(testsupport::Peer& server) {
    // Each call consumes one record, so a test has to call this once per expected post to stay in
    // step. A failure comes back as a JSON string rather than an object, with the offending line
    // in it.
    auto line = server.ReadLine();
    auto rec = jsonutil::Parse(line);
    if (!rec || (*rec)["ev"] != "post") return json("<no post: " + line + ">");
    EXPECT_EQ((*rec)["path"], "/api/lives/metadata");
    return jsonutil::Parse((*rec)["body"].get<std::string>()).value_or(json("<bad body>"));
  }
};

TEST_F(MCPShareImage, PostsToTheSelectedSessionAndQueuesForTheOwner) {
  testsupport::Peer broadcast("fake-broadcast.js");
  std::string host = "127.0.0.1:" + broadcast.Ready();
  writeSession("one", host, "p1", getpid());
  writeSession("two", host, "p2", getpid());
  // The explicit length of 11 keeps the zero byte and the two bytes after it; without it the
  // string would end after the first 8. This shows that binary data survives the encoding.
  std::string bytes("\x89PNG\r\n\x1a\n\0\xff\xfe", 11);
  // The bytes start with the PNG signature but the name ends in .JPG, and image/jpeg is expected
  // below. The type therefore comes from the extension, in either case, and not from the content.
  std::string path = sandbox_.WriteFile("shots/screen.JPG", bytes);

  MCPChild server(Env{{"ORVANE_STREAM_ID", std::nullopt}});
  // Two broadcasts and no choice yet: the agent is told to choose.
  auto r = server.CallTool("share_image", {{"image_path", path}, {"caption", "the chart"}});
  EXPECT_EQ(r.text, "multiple active sessions found (one, two). Use select_session to choose one");
  EXPECT_TRUE(r.isError);

  ASSERT_FALSE(server.CallTool("select_session", {{"stream_id", "two"}}).isError);
  // The tool takes its own time stamp, so the call is bracketed by two readings and the stamp must
  // fall between them, ends included.
  int64_t before = now();
  r = server.CallTool("share_image", {{"image_path", path}, {"caption", "the chart"}});
  int64_t after = now();
  EXPECT_FALSE(r.isError) << r.text;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r.text, m, std::regex("Image queued for approval \\(id: ([0-9a-f]{8})\\)")))
      << r.text;
  std::string id = m[1];
  std::string data = "data:image/jpeg;base64," + testsupport::B64(bytes);

  json post = NextPost(broadcast);
  ASSERT_TRUE(post.is_object()) << post.dump();
  int64_t ts = post.value("timestamp", int64_t(0));
  EXPECT_GE(ts, before);
  EXPECT_LE(ts, after);
  // The id comes from the tool's answer and ts from the post itself, having been range-checked
  // above. The whole object is compared, so an extra or missing field fails.
  EXPECT_EQ(post, (json{{"streamId", "two"}, {"type", "metadata"}, {"subtype", "image_share"},
                        {"imageId", id}, {"imageData", data}, {"caption", "the chart"},
                        {"status", "pending"}, {"timestamp", ts}}));

  // The request reaches the recorder on its own time, so wait before reading the log. Its id, data
  // and time stamp must be those of the post, or the owner's decision could not be matched to the
  // image.
  ASSERT_TRUE(recorder_.WaitFor(1));
  EXPECT_EQ(recorder_.Log(), (std::vector<std::string>{"image(" + id + "|" + data + "|the chart|" +
                                                       std::to_string(ts) + ")"}));

  // Each share gets an id of its own.
  r = server.CallTool("share_image", {{"image_path", path}});
  EXPECT_FALSE(r.isError) << r.text;
  EXPECT_EQ(r.text.find(id), std::string::npos) << r.text;
  EXPECT_EQ(NextPost(broadcast).value("caption", "<none>"), "");
}

TEST_F(MCPShareImage, WithoutAnOrchestratorTheImageStillReachesTheServer) {
  // Takes the listener away from the fixture, leaving the tool no control server to reach. The
  // share must still succeed, since the post does not depend on it.
  CleanupControlSocket(std::move(listener_));
  testsupport::Peer broadcast("fake-broadcast.js");
  writeSession("solo", "127.0.0.1:" + broadcast.Ready(), "p", getpid());
  std::string path = sandbox_.WriteFile("pic", "GIF89a");
  MCPChild server(Env{{"ORVANE_STREAM_ID", std::nullopt}});
  auto r = server.CallTool("share_image", {{"image_path", path}});
  EXPECT_FALSE(r.isError) << r.text;
  // A name without an extension falls back to image/png, even though the bytes are those of a GIF.
  EXPECT_EQ(NextPost(broadcast).value("imageData", ""), "data:image/png;base64," + testsupport::B64("GIF89a"));
}

// A post the server refused or never got is the agent's error to see, and
// the owner is not asked to approve an image the viewers can never get.
TEST_F(MCPShareImage, FailedPostIsAToolErrorAndNothingIsQueued) {
  auto closed = util::FindFreePort();
  ASSERT_TRUE(closed);
  // The fake server answers this path with status 500 but still records the post, which the check
  // after the loop reads back.
  testsupport::Peer refusing("fake-broadcast.js", {"--status", "/api/lives/metadata", "500"});
  const std::string refusingHost = "127.0.0.1:" + refusing.Ready();
  std::string path = sandbox_.WriteFile("pic.png", "png");
  struct Case {
    std::string host;
    std::string text;  // the beginning of the tool's answer
  } cases[] = {
      {refusingHost, "Failed to share image: metadata post refused: HTTP 500"},
      {"127.0.0.1:" + std::to_string(*closed), "Failed to share image: metadata post failed: "},
  };
  // Both rounds write the id "solo", so the second file replaces the first and one session is live
  // each time. With just one there is no need to select it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    writeSession("solo", c.host, "p", getpid());
    MCPChild server(Env{{"ORVANE_STREAM_ID", std::nullopt}});
    auto r = server.CallTool("share_image", {{"image_path", path}});
    EXPECT_TRUE(r.isError);
    EXPECT_TRUE(r.text.starts_with(c.text)) << r.text;
  }
  EXPECT_EQ(NextPost(refusing).value("subtype", ""), "image_share");  // it did reach the refusing server
  EXPECT_TRUE(recorder_.Log().empty());
}

TEST_F(MCPShareImage, Refusals) {
  std::string dir = sandbox_.Path("files");
  std::string ok = sandbox_.WriteFile("files/ok.png", "png");
  std::string fifo = dir + "/pipe.png";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string big = dir + "/big.png", limit = dir + "/limit.png";
  // resize_file sets the size without the test writing ten megabytes. One file is a single byte
  // over the limit, 10485761, and the other exactly 10485760, which pins the comparison from both
  // sides.
  std::filesystem::resize_file(sandbox_.WriteFile("files/big.png", ""), kMaxImageBytes + 1);
  std::filesystem::resize_file(sandbox_.WriteFile("files/limit.png", ""), kMaxImageBytes);
  // No session file is written in this test, yet bad images are reported as such, so the image is
  // checked before a session is looked for.
  struct Case {
    Env env;
    json args;
    std::string text;
  } cases[] = {
      {{}, json::object(), "image_path is required"},
      {{}, {{"image_path", 5}}, "image_path is required"},
      {{}, {{"image_path", dir + "/none.png"}},
       "Failed to read image: open " + dir + "/none.png: No such file or directory"},
      {{}, {{"image_path", dir}}, "Failed to read image: " + dir + " is not a regular file"},
      // A FIFO would block a plain open for ever.
      {{}, {{"image_path", fifo}}, "Failed to read image: " + fifo + " is not a regular file"},
      {{}, {{"image_path", big}}, "Failed to read image: " + big + " is larger than 10485760 bytes"},
      // The limit itself is fine; then it is the missing broadcast that stops it.
      {{}, {{"image_path", limit}}, "no active broadcast sessions found"},
      {{}, {{"image_path", ok}}, "no active broadcast sessions found"},
      {{{"ORVANE_STREAM_ID", "gone"}}, {{"image_path", ok}}, "session \"gone\" not found"},
  };
  for (auto& c : cases) {
    // Cases that do not name a session override the variable explicitly, so that a value in the
    // environment of the test run cannot change the expected answer.
    if (!c.env.count("ORVANE_STREAM_ID")) c.env["ORVANE_STREAM_ID"] = std::nullopt;
    MCPChild server(c.env);
    auto r = server.CallTool("share_image", c.args);
    EXPECT_EQ(r.text, c.text) << c.args.dump();
    EXPECT_TRUE(r.isError) << c.args.dump();
  }
  EXPECT_EQ(recorder_.Log(), std::vector<std::string>{});
}

}  // namespace
}  // namespace orvane::mcp::testing
