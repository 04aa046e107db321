#include "config/config.h"
#include "cmd/sync.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>

#include <ctime>
#include <filesystem>
#include <set>
#include <sstream>

#include "internal/auth/auth.h"
#include "internal/session/lines.h"
#include "internal/auth/fake_idp.h"
#include "internal/session/session.h"
#include "internal/util/util.h"
#include "proc/proc.h"
#include "support/pty.h"
#include "support/sandbox.h"

namespace orvane::cmd {
namespace {

namespace fs = std::filesystem;
using testsupport::FakeIdp;
using testsupport::Sandbox;
using testsupport::ScopedEnv;

struct CmdRun {
  int status;
  std::string out, err;
};

// A transcript line of the given kind, numbered.
std::string record(const std::string& type, int i) {
  return R"({"type":")" + type + R"(","i":)" + std::to_string(i) + "}";
}

class Sync : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(work_);
    char real[PATH_MAX];
    ASSERT_NE(realpath(work_.c_str(), real), nullptr);
    work_ = real;
    projects_ = session::ClaudeConfigDir() + "/projects/" + session::ClaudeProjectKey(work_);
  }

  void logIn(int64_t expiresIn = 3600) {
    auth::AuthData a;
    a.AccessToken = "tok-sync";
    a.RefreshToken = "rt";
    a.ExpiresAt = static_cast<int64_t>(std::time(nullptr)) + expiresIn;
    a.KeycloakURL = idp_.Base();
    a.Realm = "test";
    a.ClientID = "orvane-test-client";
    ASSERT_TRUE(auth::SaveAuth(a));
  }

  // A transcript of the current project, modified `age` seconds ago.
  std::string transcript(const std::string& id, const std::string& content, int age = 0) {
    std::string p = sb_.WriteFile(projects_ + "/" + id + ".jsonl", content);
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(age));
    return p;
  }

  CmdRun run(const std::vector<std::string>& args) {
    proc::Options o;
    o.argv = {testsupport::OrvaneBinary(), "sync"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.dir = work_;
    auto r = proc::Run(o);
    EXPECT_TRUE(r.has_value());
    return r ? CmdRun{r->exit_code, r->out, r->err} : CmdRun{-1, "", ""};
  }

  // The lines of every sync request, one list per request.
  std::vector<std::vector<std::string>> sent() {
    std::vector<std::vector<std::string>> out;
    for (auto& e : idp_.Log("sync")) {
      EXPECT_EQ(e["authorization"], "Bearer tok-sync");
      EXPECT_EQ(e["contentType"], "application/json");
      EXPECT_EQ(e["body"]["streamId"], "S1");
      out.push_back(e["body"]["lines"].get<std::vector<std::string>>());
    }
    return out;
  }

  Sandbox sb_;
  FakeIdp idp_;
  ScopedEnv server_{"DEDEZUDU_SERVER", idp_.Host()};
  std::string work_ = sb_.Path("work");
  std::string projects_;
};

const char kUsage[] =
    "Error: --stream-id is required\n"
    "Usage: orvane sync --stream-id <id> [session.jsonl]\n"
    "       orvane sync --stream-id <id> --all\n";

TEST_F(Sync, WithoutStreamIdPrintsUsageBeforeAnyLoginCheck) {
  // Nobody is logged in: the usage must come first all the same.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {"--stream-id"}, {"a.jsonl", "--all"}, {"--all", "--stream-id"}}) {
    CmdRun r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, kUsage);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(Sync, NotLoggedIn) {
  CmdRun r = run({"--stream-id", "S1", "x.jsonl"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: not logged in. Run 'orvane login' first.\n  (open " + auth::authFilePath() +
                       ": No such file or directory)\n");
  EXPECT_TRUE(idp_.Log("sync").empty());
}

TEST_F(Sync, FileOf401LinesGoesInChunksOf200WithoutBlankLines) {
  logIn();
  std::string content;
  std::vector<std::string> want;
  for (int i = 1; i <= 401; ++i) {
    std::string line = record(i % 3 ? "assistant" : "user", i);
    if (i == 7) line = "   " + line + "  ";  // sent as written, not trimmed
    want.push_back(line);
    content += line + (i == 9 ? "\r\n" : "\n");  // the carriage return is dropped
    if (i % 50 == 0) content += "\n  \t \n";    // blank lines: neither sent nor counted
  }
  std::string path = sb_.WriteFile("a.jsonl", content);
  CmdRun r = run({"--stream-id", "S1", path});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "  Total lines: 401\n"
            "  Chunk 1-200/401 sent\n"
            "  Chunk 201-400/401 sent\n"
            "  Chunk 401-401/401 sent\n"
            "  Sync complete. Records written:\n"
            "    assistant: 268\n"
            "    user: 133\n");
  auto chunks = sent();
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0], std::vector<std::string>(want.begin(), want.begin() + 200));
  EXPECT_EQ(chunks[1], std::vector<std::string>(want.begin() + 200, want.begin() + 400));
  EXPECT_EQ(chunks[2], std::vector<std::string>(want.begin() + 400, want.end()));
}

TEST_F(Sync, FilePathBeatsAll) {
  logIn();
  transcript("11111111-aaaa", record("user", 1) + "\n");
  std::string path = sb_.WriteFile("only.jsonl", record("assistant", 2) + "\n");
  CmdRun r = run({"--stream-id", "S1", path, "--all"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.find("Found"), std::string::npos) << r.out;
  auto chunks = sent();
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0], std::vector<std::string>{record("assistant", 2)});
}

TEST_F(Sync, AllUploadsEveryTranscriptNewestFirst) {
  logIn();
  transcript("0123456789abcdef", R"({"type":"user","message":"older prompt"})" "\n", 100);
  transcript("abc", R"({"type":"user","message":"newer prompt"})" "\n" + record("assistant", 1) + "\n", 10);
  transcript("agent-1", record("user", 9) + "\n", 0);  // sub-agent transcripts are not listed
  CmdRun r = run({"--all", "--stream-id", "S1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Found 2 sessions to sync.\n"
            "[1/2] Syncing session abc (newer prompt)\n"
            "  Total lines: 2\n"
            "  Chunk 1-2/2 sent\n"
            "  Sync complete. Records written:\n"
            "    assistant: 1\n"
            "    user: 1\n"
            "[2/2] Syncing session 01234567 (older prompt)\n"
            "  Total lines: 1\n"
            "  Chunk 1-1/1 sent\n"
            "  Sync complete. Records written:\n"
            "    user: 1\n");
  EXPECT_EQ(sent().size(), 2u);
}

// Tokens that expire at once: every chunk must carry a fresh one, as a long
// `--all` upload outlives the token it started with.
TEST_F(Sync, AllTakesAValidTokenPerChunk) {
  logIn(-60);
  idp_.AcceptRefreshToken("rt");
  idp_.Set(R"({"expiresIn":0})");
  std::string big;
  for (int i = 1; i <= 250; ++i) big += record("user", i) + "\n";
  transcript("aaaa0001", big, 10);
  transcript("bbbb0002", record("assistant", 1) + "\n", 50);
  CmdRun r = run({"--all", "--stream-id", "S1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  auto syncs = idp_.Log("sync");
  ASSERT_EQ(syncs.size(), 3u) << r.out;
  std::set<std::string> tokens;
  for (auto& e : syncs) tokens.insert(e["authorization"].get<std::string>());
  EXPECT_EQ(tokens.size(), 3u);
  EXPECT_EQ(tokens.count("Bearer tok-sync"), 0u);
  // One refresh for the login check, then one per chunk.
  EXPECT_EQ(idp_.Log("token").size(), 4u);
}

// A refresh that fails midway stops that file with a clear line, and the
// next file is still tried.
TEST_F(Sync, AFailedRefreshStopsTheFile) {
  logIn(-60);
  idp_.AcceptRefreshToken("rt");
  idp_.Set(R"({"expiresIn":0})");
  std::string big;
  for (int i = 1; i <= 250; ++i) big += record("user", i) + "\n";
  std::string path = sb_.WriteFile("a.jsonl", big);
  // The login check's refresh is granted, the next one refused.
  idp_.Set(R"({"refreshesLeft":1})");
  CmdRun r = run({"--stream-id", "S1", path});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.err.starts_with("  Error getting a token for chunk 1-200: token refresh failed: ")) << r.err;
  EXPECT_TRUE(idp_.Log("sync").empty());
}

// On a terminal one bar is redrawn in place (file, chunk, bytes) instead of a
// line per chunk.
TEST_F(Sync, ProgressBarOnATerminal) {
  logIn();
  std::string content;
  size_t bytes = 0;
  for (int i = 1; i <= 401; ++i) {
    std::string line = record("user", i);
    bytes += line.size();
    content += line + "\n";
  }
  transcript("aaaa0001", content, 10);
  transcript("bbbb0002", record("assistant", 1) + "\n", 50);
  std::vector<std::string> env = util::FilterEnv(config::Current()->environ, "TERM");
  env.push_back("TERM=xterm");
  testsupport::PtyProcess p({testsupport::OrvaneBinary(), "sync", "--all", "--stream-id", "S1"}, env, 120, 40, work_);
  ASSERT_EQ(p.Wait(30000), std::optional<int>(0)) << p.Output();
  std::string out = p.Output();
  char total[32];
  std::snprintf(total, sizeof total, "%.1f KiB", static_cast<double>(bytes) / 1024);
  for (std::string want : {std::string("\r\033[K  [#######"), std::string("] file 1/2  chunk 1/3  "),
                           "\r\033[K  [########################] file 1/2  chunk 3/3  " + std::string(total) +
                               " / " + total,
                           std::string("] file 2/2  chunk 1/1  "), std::string("Sync complete")}) {
    EXPECT_NE(out.find(want), std::string::npos) << "want " << want << " in " << out;
  }
  EXPECT_EQ(out.find("Chunk 1-200/401 sent"), std::string::npos) << out;
  EXPECT_EQ(idp_.Log("sync").size(), 4u);
}

TEST_F(Sync, AllSkipsATranscriptThatVanishedAfterListing) {
  logIn();
  std::string gone = transcript("deadbeef-0001", record("user", 1) + "\n", 5);
  transcript("cafe0002", record("assistant", 2) + "\n", 50);
  auto vanishing = [&] {
    auto list = session::ScanClaudeSessions();
    fs::remove(gone);
    return list;
  };
  std::string host = idp_.Host();
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  int status;
  {
    // The command resolves paths against the working directory.
    fs::path before = fs::current_path();
    fs::current_path(work_);
    status = RunSyncWith({"--stream-id", "S1", "--all"}, vanishing);
    fs::current_path(before);
  }
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(err, "");
  EXPECT_EQ(out,
            "Found 2 sessions to sync.\n"
            "[1/2] Session deadbeef: file not found, skipping\n"
            "[2/2] Syncing session cafe0002 ()\n"
            "  Total lines: 1\n"
            "  Chunk 1-1/1 sent\n"
            "  Sync complete. Records written:\n"
            "    assistant: 1\n");
  auto chunks = sent();
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0], std::vector<std::string>{record("assistant", 2)});
}

TEST_F(Sync, MostRecentTranscriptWhenNeitherPathNorAll) {
  logIn();
  transcript("older-session", record("user", 1) + "\n", 100);
  transcript("5e55i0n-newest", R"({"type":"user","message":"fix the bug"})" "\nnot json\n" +
                                   record("assistant", 2) + "\n",
             1);
  CmdRun r = run({"--stream-id", "S1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("Syncing most recent session: 5e55i0n-\n"
                                "  First prompt: fix the bug\n"
                                "  Messages: 2\n"
                                "  Total lines: 3\n"))
      << r.out;
  auto chunks = sent();
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0][1], "not json");  // lines go as read, undecodable ones too
}

// Uploaded transcripts hold no secret: in JSON lines the string values are
// redacted (keys and structure kept), other lines as text.
TEST_F(Sync, SecretsAreHiddenInUploadedLines) {
  logIn();
  const std::string secret = "ghp_aBcDeFgHiJkLmNoPqRsTuVwXyZ0123456789";
  transcript("5ec2e7",
             R"({"type":"user","message":{"content":[{"text":"use )" + secret + R"("}]},"password":"hunter2hunter2"})" "\n"
             "export API_TOKEN=" + secret + "\n");
  CmdRun r = run({"--stream-id", "S1"});
  EXPECT_EQ(r.status, 0) << r.err;
  auto chunks = sent();
  ASSERT_EQ(chunks.size(), 1u);
  ASSERT_EQ(chunks[0].size(), 2u);
  EXPECT_EQ(chunks[0][0],
            R"({"type":"user","message":{"content":[{"text":"use ghp_************************************"}]},"password":"**************"})");
  EXPECT_EQ(chunks[0][1], "export API_TOKEN=****************************************");
}

TEST_F(Sync, NoTranscripts) {
  logIn();
  CmdRun r = run({"--stream-id", "S1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "No Claude sessions found for the current project.\nProvide a file path or use --all.\n");
  CmdRun all = run({"--stream-id", "S1", "--all"});
  EXPECT_EQ(all.status, 0);
  EXPECT_EQ(all.out, "No Claude sessions found for the current project.\n");
}

TEST_F(Sync, AnswersAndFileProblems) {
  logIn();
  std::string three = sb_.WriteFile("three.jsonl", record("user", 1) + "\n" + record("user", 2) + "\n" +
                                                       record("user", 3));
  std::string empty = sb_.WriteFile("empty.jsonl", "\n \n\t\n");
  struct Case {
    std::string name, settings, path, out, err;
  } cases[] = {
      {"undecodable 200 answer", R"({"syncMode":"garbage"})", three,
       "  Total lines: 3\n  Chunk 1-3/3 sent\n  Sync complete. Records written:\n", ""},
      {"server error", R"({"syncMode":"error"})", three, "  Total lines: 3\n",
       "  Server error (status 500): sync store unavailable\n"},
      {"empty file", R"({"syncMode":"ok"})", empty, "  File is empty, nothing to sync.\n", ""},
      {"missing file", R"({"syncMode":"ok"})", sb_.Path("nope.jsonl"), "",
       "Error: could not open " + sb_.Path("nope.jsonl") + ": No such file or directory\n"},
      {"directory", R"({"syncMode":"ok"})", sb_.Path("work"), "",
       "Error reading file: read " + sb_.Path("work") + ": Is a directory\n"},
  };
  for (const auto& c : cases) {
    idp_.Set(c.settings);
    CmdRun r = run({"--stream-id", "S1", c.path});
    EXPECT_EQ(r.status, 0) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
  }
}

TEST_F(Sync, LinesUpToOneMebibyteAreSentALongerLineIsSkippedAndCounted) {
  logIn();
  const size_t max_content = session::kMaxTranscriptLineBytes - 1;  // plus its newline
  std::string longest = "\"" + std::string(max_content - 2, 'x') + "\"";
  std::string fits = sb_.WriteFile("fits.jsonl", record("user", 1) + "\n" + longest + "\n");
  CmdRun ok = run({"--stream-id", "S1", fits});
  EXPECT_EQ(ok.err, "");
  auto chunks = sent();
  ASSERT_EQ(chunks.size(), 1u);
  ASSERT_EQ(chunks[0].size(), 2u);
  EXPECT_EQ(chunks[0][1], longest);

  std::string over = sb_.WriteFile(
      "over.jsonl", record("user", 1) + "\n" + longest + "x\n" + record("user", 3) + "\n" + longest + "yz");
  CmdRun skipped = run({"--stream-id", "S1", over});
  EXPECT_EQ(skipped.status, 0);
  EXPECT_EQ(skipped.err, "  Skipped 2 lines longer than 1048575 bytes\n");
  chunks = sent();
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[1], (std::vector<std::string>{record("user", 1), record("user", 3)}));
}

TEST(SyncArgs, Table) {
  struct Case {
    Args args;
    std::string id;
    bool all;
    std::string path;
  } cases[] = {
      {{"--stream-id", "S", "a.jsonl", "--all"}, "S", true, "a.jsonl"},
      {{"a.jsonl", "b.jsonl", "--stream-id", "S"}, "S", false, "b.jsonl"},
      {{"--stream-id"}, "", false, ""},
      {{"--stream-id", "--all"}, "--all", false, ""},
      {{"-v", "--x", "--all"}, "", true, ""},
  };
  for (const auto& c : cases) {
    SyncArgs a = ParseSyncArgs(c.args);
    EXPECT_EQ(a.stream_id, c.id);
    EXPECT_EQ(a.all, c.all);
    EXPECT_EQ(a.path, c.path);
  }
}

}  // namespace
}  // namespace orvane::cmd
