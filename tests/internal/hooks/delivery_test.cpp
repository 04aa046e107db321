// A hook call's delivery: bounded in time whatever the server does, nothing
// lost (the spool keeps messages, the cursor keeps lines), transcripts sent in
// bounded chunks.
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "hook_fixture.h"
#include "internal/util/util.h"

namespace orvane::hooks {
namespace {

using Clock = std::chrono::steady_clock;

size_t seenCount(const std::vector<std::string>& lines) {
  std::set<std::string> seen;
  for (const auto& l : lines) seen.insert(json::parse(l).dump());
  return seen.size();
}

class Delivering : public HookCommand {
 protected:
  SpoolPaths paths() const { return *spoolPaths(kStream); }
  std::string spoolText() const {
    std::string p = paths().spool;
    return fs::exists(p) ? testsupport::ReadFile(p) : "";
  }
  std::string cursorText() const {
    return testsupport::ReadFile(paths().dir + "/" + cursorFileName(transcript_));
  }
  // Runs a hook and returns its wall time.
  std::chrono::milliseconds timed(const std::string& word, const json& input) {
    auto start = Clock::now();
    auto out = run(word, input);
    EXPECT_EQ(out.exit_code, 0) << out.err;
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  }
  static std::vector<std::string> subtypes(const std::vector<json>& reqs) {
    std::vector<std::string> out;
    for (const auto& r : reqs) out.push_back(r["body"].value("subtype", r["path"].get<std::string>()));
    return out;
  }
};

TEST_F(Delivering, SilentServerHoldsNoHookAndLosesNothing) {
  append(transcript_, kUserLine + "\n");
  setMode("hang");
  EXPECT_LT(timed("prompt", event({{"prompt", "add a test"}})).count(), 1500);
  EXPECT_LT(timed("tool", event({{"tool_name", "Bash"}, {"tool_use_id", "t1"}})).count(), 1500);
  // The server got the first message but never said it took it; the second
  // call tried the spool's head again and gave up in time.
  EXPECT_EQ(subtypes(requests()), (std::vector<std::string>{"prompt", "prompt"}));
  struct stat st;
  ASSERT_EQ(stat(paths().spool.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string spooled = spoolText();
  EXPECT_EQ(std::count(spooled.begin(), spooled.end(), '\n'), 2);
  // The line is kept in the spool, so the cursor has moved past it.
  EXPECT_EQ(cursorText(), std::to_string(kUserLine.size() + 1));

  setMode("200");
  append(transcript_, kAssistantTool + "\n");
  timed("post-tool", event({{"tool_name", "Bash"}, {"tool_use_id", "t1"}}));
  auto reqs = requests();
  ASSERT_EQ(subtypes(reqs), (std::vector<std::string>{"prompt", "tool_use", "tool_use_end"}));
  EXPECT_EQ(reqs[0]["body"]["transcriptLines"], json::array({json::parse(kUserLine)}));
  EXPECT_FALSE(reqs[1]["body"].contains("transcriptLines"));
  EXPECT_EQ(reqs[2]["body"]["transcriptLines"], json::array({json::parse(kAssistantTool)}));
  EXPECT_EQ(spoolText(), "");
}

// What the spool keeps for later is redacted before it is written, and so is
// what later goes out of it.
TEST_F(Delivering, SpoolHoldsNoSecret) {
  const std::string secret = "ghp_aBcDeFgHiJkLmNoPqRsTuVwXyZ0123456789";
  setMode("hang");
  timed("prompt", event({{"prompt", "push with " + secret}}));
  const std::string spooled = spoolText();
  ASSERT_EQ(std::count(spooled.begin(), spooled.end(), '\n'), 1) << spooled;
  EXPECT_EQ(spooled.find(secret.substr(4)), std::string::npos) << spooled;
  EXPECT_EQ(json::parse(spooled)["prompt"], "push with ghp_************************************");

  setMode("200");
  timed("tool", event({{"tool_name", "Bash"}, {"tool_use_id", "t1"}}));
  auto reqs = requests();
  ASSERT_EQ(subtypes(reqs), (std::vector<std::string>{"prompt", "tool_use"}));
  EXPECT_EQ(reqs[0]["body"]["prompt"], "push with ghp_************************************");
  for (const auto& r : reqs) EXPECT_EQ(r.dump().find(secret.substr(4)), std::string::npos) << r.dump();
  EXPECT_EQ(spoolText(), "");
}

// Answers that may pass keep the message for the next call; an answer that
// refuses for good drops it (counted), since it would only be refused again.
TEST_F(Delivering, RefusedPostKeepsItsLinesUntilAccepted) {
  struct Row {
    const char* status;
    bool kept;
  };
  const Row rows[] = {{"500", true}, {"503", true}, {"429", true}, {"401", true}, {"400", false}, {"404", false}};
  int64_t dropped = 0;
  for (const Row& row : rows) {
    std::string line = R"({"type":"user","message":{"content":[{"type":"text","text":")" + std::string(row.status) + R"("}]}})";
    append(transcript_, line + "\n");
    setMode(row.status);
    timed("prompt", event({{"prompt", row.status}}));
    EXPECT_EQ(requests().size(), 1u) << row.status;
    setMode("200");
    timed("tool", event({{"tool_name", "Bash"}, {"tool_use_id", row.status}}));
    auto reqs = requests();
    if (row.kept) {
      ASSERT_EQ(subtypes(reqs), (std::vector<std::string>{"prompt", "tool_use"})) << row.status;
      EXPECT_EQ(reqs[0]["body"]["transcriptLines"], json::array({json::parse(line)})) << row.status;
    } else {
      ASSERT_EQ(subtypes(reqs), (std::vector<std::string>{"tool_use"})) << row.status;
      ++dropped;
    }
    EXPECT_EQ(spoolDropped(paths()), dropped) << row.status;
  }
}

// A transcript far larger than one message: every request stays bounded, and
// the lines arrive once each, in order, over as many calls as it takes.
TEST_F(Delivering, LargeTranscriptGoesInBoundedChunks) {
  const size_t kLines = 1500;
  std::vector<std::string> lines;
  std::string all;
  for (size_t i = 0; i < kLines; ++i) {
    lines.push_back(R"({"type":"user","n":)" + std::to_string(i) + R"(,"pad":")" + std::string(2000, 'x') + R"("})");
    all += lines.back() + "\n";
    if (i % 7 == 0) all += kSystemLine + "\n";  // passed over, never sent
  }
  append(transcript_, all);
  std::vector<std::string> got;
  for (int call = 0; call < 40 && seenCount(got) < kLines; ++call) {
    timed("tool", event({{"tool_name", "Bash"}, {"tool_use_id", "t" + std::to_string(call)}}));
    auto reqs = requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs[0]["path"], "/api/lives/metadata");
    for (const auto& r : reqs) {
      const json& b = r["body"];
      EXPECT_LE(std::stoul(r["headers"]["content-length"].get<std::string>()), kChunkMaxBytes + 4096);
      if (r["path"] == "/api/lives/sync") {
        EXPECT_EQ(b["streamId"], kStream);
        EXPECT_LE(b["lines"].size(), kChunkMaxLines);
        for (const auto& l : b["lines"]) got.push_back(l.get<std::string>());
      } else {
        for (const auto& l : b.value("transcriptLines", json::array())) got.push_back(l.dump());
      }
    }
  }
  // A request cut off by the call's deadline may have reached the server and
  // is sent again: every line arrives, first arrivals in file order.
  std::vector<std::string> first;
  std::set<std::string> seen;
  for (const auto& g : got) {
    std::string key = json::parse(g).dump();
    if (seen.insert(key).second) first.push_back(key);
  }
  ASSERT_EQ(first.size(), kLines);
  for (size_t i = 0; i < kLines; ++i) EXPECT_EQ(first[i], json::parse(lines[i]).dump()) << i;
  // Nothing is left to send.
  timed("tool", event({{"tool_name", "Bash"}, {"tool_use_id", "last"}}));
  auto last = requests();
  ASSERT_EQ(last.size(), 1u);
  EXPECT_FALSE(last[0]["body"].contains("transcriptLines"));
}

// The spool is bounded: past the bound a message is dropped and counted,
// while its transcript lines stay behind the cursor for a later message.
TEST_F(Delivering, FullSpoolDropsTheMessageButNotItsLines) {
  ASSERT_TRUE(util::MakeDirs(paths().dir, 0755));
  std::string big = R"({"subtype":"old","pad":")" + std::string(kMaxSpoolBytes - 100, 'x') + "\"}";
  append(paths().spool, big + "\n");
  append(transcript_, kUserLine + "\n");
  // A server that refuses connections: the spool's head cannot go.
  types::SessionFile down{.StreamID = kStream, .ServerHost = "127.0.0.1:1", .Workspace = workspace_,
                          .StartedAt = 100, .PID = getpid()};
  ASSERT_TRUE(session::WriteSessionFile(down));
  timed("prompt", event({{"prompt", "one"}}));
  EXPECT_EQ(spoolDropped(paths()), 1);
  EXPECT_EQ(spoolText().size(), big.size() + 1);

  // Once the spool has room again the next message carries the line.
  fs::remove(paths().spool);
  down.ServerHost = host();
  ASSERT_TRUE(session::WriteSessionFile(down));
  timed("prompt", event({{"prompt", "two"}}));
  auto reqs = requests();
  ASSERT_EQ(subtypes(reqs), std::vector<std::string>{"prompt"});
  EXPECT_EQ(reqs[0]["body"]["prompt"], "two");
  EXPECT_EQ(reqs[0]["body"]["transcriptLines"], json::array({json::parse(kUserLine)}));
}

// Hostile input around a hook: an event nested far too deep is undecodable
// input; a FIFO among the session files and auth.json linked to /dev/zero
// neither block nor exhaust memory.
TEST_F(Delivering, HostileInputNeitherCrashesNorBlocks) {
  std::string deep = R"({"session_id":"cs-1","transcript_path":")" + transcript_ + R"(","cwd":")" + workspace_ +
                     R"(","tool_name":"Bash","tool_use_id":"t","tool_input":)" + std::string(100000, '[') +
                     std::string(100000, ']') + "}";
  for (const char* word : {"tool", "post-tool"}) {
    auto out = run(std::vector<std::string>{word}, deep);
    EXPECT_EQ(out.exit_code, 0) << word << ": " << out.err;
  }
  EXPECT_TRUE(requests().empty());

  std::string fifo = session::SessionsDir() + "/0aaaaaaa.json";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  ASSERT_EQ(symlink("/dev/zero", (session::OrvaneDir() + "/auth.json").c_str()), 0);
  EXPECT_LT(timed("prompt", event({{"prompt", "still here"}})).count(), 5000);
  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["body"]["prompt"], "still here");
  EXPECT_FALSE(reqs[0]["headers"].contains("authorization"));
}

}  // namespace
}  // namespace orvane::hooks
