/*
 * Checks how past Claude sessions are listed from a directory of .jsonl transcripts: which files
 * qualify, what counts as a message, which text becomes the first prompt, and the order of the
 * result. Most tests write small files through Fixture, which also fixes their modification times,
 * and pass its directory to ScanClaudeSessionsIn. One test goes the whole way from the working
 * directory, through the git top level and project key, to ScanClaudeSessions. The last covers the
 * wording of relative times.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/session/lines.h"
#include "internal/session/session.h"
#include "proc/proc.h"
#include "support/sandbox.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace orvane::session {
namespace {

// Sets a file's modification time to a whole number of seconds since the epoch.
void setMtime(const std::string& path, int64_t secs) {
  // utimensat takes the access time first and the modification time second; both get the same
  // value.
  struct timespec ts[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << path;
}

int64_t mtimeSecs(const types::ClaudeSessionInfo& info) {
  return std::chrono::duration_cast<std::chrono::seconds>(info.LastUpdated.time_since_epoch()).count();
}

// Lines as Claude Code writes them.
const char* kUserBlocks =
    R"({"parentUuid":null,"isSidechain":false,"userType":"external","cwd":"/w","sessionId":"s","version":"1.0.0","type":"user","message":{"role":"user","content":[{"type":"text","text":"Fix the failing login test"}]},"uuid":"u1","timestamp":"2025-01-01T00:00:00.000Z"})";
const char* kUserString =
    R"({"type":"user","message":{"role":"user","content":"Add a dark mode toggle"},"uuid":"u2"})";
const char* kAssistant =
    R"({"type":"assistant","message":{"id":"msg_1","role":"assistant","model":"claude","content":[{"type":"text","text":"Sure."}],"usage":{"input_tokens":5,"output_tokens":2}},"uuid":"a1"})";
// A tool result has type "user" too but holds no text block, so it must not be taken for the first
// prompt.
const char* kToolResult =
    R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"ok"}]}})";
const char* kSummary = R"({"type":"summary","summary":"Login fix","leafUuid":"u1"})";

struct Fixture {
  testsupport::Sandbox sb;
  // Initialised from sb, so it has to stay declared after it.
  std::string dir = sb.Path("projects");
  std::string Write(const std::string& name, const std::string& content, int64_t mtime = 1700000000) {
    std::string p = sb.WriteFile(dir + "/" + name, content);
    // Set after the write, since writing the content moves the modification time to the present.
    setMtime(p, mtime);
    return p;
  }
};

std::vector<std::string> ids(const std::vector<types::ClaudeSessionInfo>& v) {
  std::vector<std::string> out;
  for (const auto& i : v) out.push_back(i.SessionID);
  return out;
}

TEST(ScanClaudeSessions, FixtureProject) {
  Fixture f;
  f.Write("s-blocks.jsonl", std::string(kSummary) + "\n" + kUserBlocks + "\n" + kAssistant + "\n", 1700000300);
  f.Write("s-string.jsonl", std::string(kToolResult) + "\n" + kUserString + "\r\n" + kAssistant + "\r\n", 1700000200);
  f.Write("s-noprompt.jsonl", std::string(kAssistant) + "\nnot json\n{\"type\":\"user\",\"message\":\"\"}\n", 1700000100);
  f.Write("s-legacy.jsonl", "{\"type\":\"user\",\"message\":\"legacy prompt\"}\n{\"type\":\"user\",\"content\":\"later\"}\n", 1700000050);
  f.Write("s-toplevel.jsonl", "{\"type\":\"user\",\"message\":{\"role\":\"user\"},\"content\":\"top level\"}\n", 1700000040);
  // This file and notes.txt hold a valid prompt and are newer than the sessions expected below, so
  // either would head the list if its name were not ruled out.
  f.Write("agent-1.jsonl", std::string(kUserString) + "\n", 1700000500);
  f.Write("notes.txt", std::string(kUserString) + "\n", 1700000500);
  // Valid JSON that is not an object does not count as a message. With no countable line the file
  // is left out, although its time is the newest of all.
  f.Write("s-garbage.jsonl", "garbage\n[1,2]\n\"text\"\n42\n\n", 1700000600);
  f.Write("s-empty.jsonl", "", 1700000600);
  fs::create_directories(f.dir + "/s-blocks/subagents");
  f.Write("s-blocks/subagents/agent-2.jsonl", std::string(kUserString) + "\n");
  // A directory whose name ends like a transcript must be passed over as well.
  fs::create_directories(f.dir + "/dir.jsonl");

  auto got = ScanClaudeSessionsIn(f.dir);
  ASSERT_EQ(ids(got), (std::vector<std::string>{"s-blocks", "s-string", "s-noprompt", "s-legacy", "s-toplevel"}));
  EXPECT_EQ(got[0].FirstPrompt, "Fix the failing login test");
  // The summary line counts as a message but gives no prompt: summary, user and assistant make 3.
  EXPECT_EQ(got[0].MessageCount, 3);
  EXPECT_EQ(mtimeSecs(got[0]), 1700000300);
  EXPECT_EQ(got[1].FirstPrompt, "Add a dark mode toggle");
  EXPECT_EQ(got[1].MessageCount, 3);
  EXPECT_EQ(got[2].FirstPrompt, "");
  // "not json" is passed over, while the assistant line and the user line with an empty message
  // both count.
  EXPECT_EQ(got[2].MessageCount, 2);
  EXPECT_EQ(got[3].FirstPrompt, "legacy prompt");
  EXPECT_EQ(got[4].FirstPrompt, "top level");
}

TEST(ScanClaudeSessions, PromptForms) {
  // The prompt is the first non-empty text of a user line: the message is tried first, then the
  // top-level content, then the next user line. Up to 50 bytes it is kept whole; 51 bytes become
  // 50 and "...".
  struct Case {
    std::string lines;
    std::string want;
  } cases[] = {
      {R"({"type":"user","message":{"content":[{"type":"image"},{"type":"text","text":"after image"}]}})", "after image"},
      {R"({"type":"user","message":{"content":[{"type":"text","text":""}]},"content":"fallback"})", "fallback"},
      {R"({"type":"assistant","message":"not a user"})" "\n" R"({"type":"user","message":"user"})", "user"},
      {R"({"type":"user","message":""})" "\n" R"({"type":"user","message":{"content":"second"}})", "second"},
      {R"({"type":"user","message":5,"content":7})", ""},
      {std::string(R"({"type":"user","message":")") + std::string(50, 'x') + "\"}", std::string(50, 'x')},
      {std::string(R"({"type":"user","message":")") + std::string(51, 'y') + "\"}", std::string(50, 'y') + "..."},
      // The cut counts bytes: 49 ASCII bytes and a two-byte character.
      {std::string(R"({"type":"user","message":")") + std::string(49, 'z') + "\xc3\xa9\"}", std::string(49, 'z') + "\xc3..."},
  };
  for (const auto& c : cases) {
    // A new Fixture for each case gives an empty directory, so the listing can hold no file but
    // this one.
    Fixture f;
    f.Write("s.jsonl", c.lines + "\n");
    auto got = ScanClaudeSessionsIn(f.dir);
    ASSERT_EQ(got.size(), 1u) << c.lines;
    EXPECT_EQ(got[0].FirstPrompt, c.want) << c.lines;
  }
}

TEST(ScanClaudeSessions, LineLimit) {
  // {"a":"…"} padded so that the line is exactly n bytes long.
  auto line = [](size_t n) { return "{\"a\":\"" + std::string(n - 8, 'x') + "\"}"; };
  const size_t kMax = kMaxTranscriptLineBytes;
  // An over-long line is passed over without ending the scan. The file drops out of the listing
  // only when nothing else counts, as with a single line of kMax bytes.
  struct Case {
    std::string content;
    int64_t want_count;  // 0: not listed
  } cases[] = {
      {line(kMax - 1) + "\n{}\n", 2},          // line and newline fill the limit exactly
      {"{}\n" + line(kMax) + "\n{}\n", 2},     // one byte over: that line is passed over, the others count
      {line(kMax - 1), 1},                     // last line without newline
      {line(kMax) , 0},
      {"null\n{}\r\n", 2},                     // null decodes and counts
      {line(300000) + "\n" + line(600000) + "\n" + line(70000) + "\n", 3},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.Write("s.jsonl", c.content);
    auto got = ScanClaudeSessionsIn(f.dir);
    if (c.want_count == 0) {
      // Prints the size, since the content itself can be longer than a whole transcript line may
      // be.
      EXPECT_TRUE(got.empty()) << c.content.size();
    } else {
      ASSERT_EQ(got.size(), 1u) << c.content.size();
      EXPECT_EQ(got[0].MessageCount, c.want_count) << c.content.size();
    }
  }
}

TEST(ScanClaudeSessions, NewestFirstWithTies) {
  Fixture f;
  // Names in byte order a..e with modification times 1, 3, 2, 3, 1.
  f.Write("a.jsonl", "{}\n", 1000);
  f.Write("b.jsonl", "{}\n", 3000);
  f.Write("c.jsonl", "{}\n", 2000);
  f.Write("d.jsonl", "{}\n", 3000);
  f.Write("e.jsonl", "{}\n", 1000);
  // The exchange order: [a b c d e] -> i=0: b(3) > a, swap -> [b a c d e]; d(3) is not later
  // than b; i=1: c > a -> [b c a d e], d > c -> [b d a c e]; i=2: c > a -> [b d c a e];
  // i=3: e is not later than a.
  EXPECT_EQ(ids(ScanClaudeSessionsIn(f.dir)), (std::vector<std::string>{"b", "d", "c", "a", "e"}));
}

TEST(ScanClaudeSessions, MissingDirectoryIsEmpty) {
  testsupport::Sandbox sb;
  EXPECT_TRUE(ScanClaudeSessionsIn(sb.Path("nope")).empty());
}

// The current project's directory follows Claude Code's naming: the git
// top-level directory, every non-alphanumeric character turned into "-",
// under CLAUDE_CONFIG_DIR.
TEST(ScanClaudeSessions, FindsTheCurrentProjectsTranscripts) {
  testsupport::Sandbox sb;
  std::string ws = sb.Path("work/my_app.v2");
  // The test later runs from this subdirectory, so that the git top level and the working
  // directory differ.
  fs::create_directories(ws + "/src");
  proc::Options init;
  init.argv = {"git", "init", "-q", ws};
  auto out = proc::Run(init);
  ASSERT_TRUE(out && out->Ok());
  // git reports the top level with symbolic links resolved. If the temporary directory is reached
  // through a link, the unresolved path would give another string and another key.
  std::string top = fs::canonical(ws);
  std::string config = sb.Path("claude-config");
  testsupport::SetEnv("CLAUDE_CONFIG_DIR", config.c_str());
  std::string projectDir = config + "/projects/" + ClaudeProjectKey(top);
  sb.WriteFile(projectDir + "/sess-1.jsonl", std::string(kUserBlocks) + "\n");

  auto old = fs::current_path();
  // The working directory belongs to the whole process. The results are gathered first and the old
  // directory is restored before any assertion can leave the test early.
  fs::current_path(ws + "/src");
  std::string wsGot = WorkspaceDir();
  std::string dirGot = ClaudeProjectDir();
  auto got = ScanClaudeSessions();
  fs::current_path(old);

  EXPECT_EQ(wsGot, top);
  EXPECT_EQ(dirGot, projectDir);
  // projectDir was itself built with ClaudeProjectKey, so matching it cannot show a wrong key.
  // This looks at the last component directly; "my_app.v2" would leave both "_" and "." in it.
  EXPECT_EQ(projectDir.substr(projectDir.rfind('/') + 1).find_first_of("._/"), std::string::npos);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].SessionID, "sess-1");
  EXPECT_EQ(got[0].FirstPrompt, "Fix the failing login test");

  // Outside a work tree the working directory itself names the project.
  std::string plain = sb.Path("plain dir");
  fs::create_directories(plain);
  fs::current_path(plain);
  std::string plainWs = WorkspaceDir();
  fs::current_path(old);
  // Resolved for the same reason as above: the working directory is reported without symbolic
  // links.
  EXPECT_EQ(plainWs, fs::canonical(plain).string());
}

TEST(RelativeTime, Table) {
  // One fixed instant serves both arguments, so edges such as 59s and 60s are exact however slowly
  // the test runs.
  auto now = std::chrono::system_clock::now();
  // Units are cut down, not rounded: 119s is still 1 min and 7199s still 1 hour. A time in the
  // future reads as "just now", and days are the largest unit.
  struct Case {
    std::chrono::seconds ago;
    std::string want;
  } cases[] = {
      {-30s, "just now"},          {0s, "just now"},           {59s, "just now"},
      {60s, "1 min ago"},          {119s, "1 min ago"},        {120s, "2 mins ago"},
      {3599s, "59 mins ago"},      {3600s, "1 hour ago"},      {7199s, "1 hour ago"},
      {7200s, "2 hours ago"},      {86399s, "23 hours ago"},   {86400s, "1 day ago"},
      {2 * 86400s, "2 days ago"},  {400 * 86400s, "400 days ago"},
  };
  for (const auto& c : cases) EXPECT_EQ(RelativeTime(now - c.ago, now), c.want) << c.ago.count();
  // Without a second argument the function reads the clock itself. The result stays "10 mins ago"
  // as long as less than a minute passes between the two readings.
  EXPECT_EQ(RelativeTime(std::chrono::system_clock::now() - 10min), "10 mins ago");
}

}  // namespace
}  // namespace orvane::session
