/*
 * Checks the session files that running streams leave on disk: their exact text and permissions,
 * the refusal of unsafe IDs, and the finders that choose a session from them. Tests write files
 * through WriteSessionFile, or plant raw text where the content must be bad, and then query the
 * same Sandbox directory. Process IDs decide most outcomes, so the tests use their own PID for a
 * live session and a reaped child's for a dead one. The final test runs a writer thread against
 * readers and cleaning.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "internal/session/session.h"
#include "proc/proc.h"
#include "support/sandbox.h"

namespace fs = std::filesystem;

namespace orvane::session {
namespace {

using types::SessionFile;

// A process id that belonged to a process which has exited and been reaped.
int64_t deadPid() {
  proc::StartOptions o;
  o.argv = {"true"};
  auto pid = proc::Start(o);
  EXPECT_TRUE(pid);
  // The wait matters: a child that has exited but is not yet reaped still answers kill(pid, 0) and
  // would look alive.
  EXPECT_TRUE(proc::Wait(*pid));
  return *pid;
}

// With the defaults, sessions share a workspace and a start time, so a choice between them falls
// to file name order unless a test passes other values.
SessionFile sessionFile(std::string id, int64_t pid, std::string workspace = "/w", int64_t startedAt = 100) {
  return SessionFile{.StreamID = std::move(id),
                     .ServerHost = "localhost:3000",
                     .Workspace = std::move(workspace),
                     .Project = "p",
                     .StartedAt = startedAt,
                     .PID = pid};
}

// ASSERT_TRUE returns from this helper alone; the calling test is marked failed but goes on.
void write(const SessionFile& sf) { ASSERT_TRUE(WriteSessionFile(sf)) << sf.StreamID; }

std::vector<std::string> ids(const std::vector<SessionFile>& v) {
  std::vector<std::string> out;
  // Keeps the order of the input, so comparing the result also checks the order in which a finder
  // lists sessions.
  for (const auto& sf : v) out.push_back(sf.StreamID);
  return out;
}

std::vector<std::string> sessionDirNames() {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(SessionsDir())) names.push_back(e.path().filename());
  // directory_iterator gives no fixed order, so the names are sorted before tests compare them
  // with a list.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(SessionFiles, WriteReadDelete) {
  testsupport::Sandbox sb;
  // Pins the umask during the write, so that the modes checked below do not depend on the
  // environment the test runs in.
  mode_t old = umask(022);
  SessionFile sf = sessionFile("abc12345", getpid());
  sf.ClaudeSessionID = "c-1";
  sf.Panes = {{"main", "c-1"}};
  write(sf);
  umask(old);
  std::string path = SessionFilePath("abc12345").value();
  EXPECT_EQ(path, sb.OrvaneHome() + "/sessions/abc12345.json");
  // The text is compared byte for byte: key order, two-space indentation and the missing final
  // newline are all part of the check.
  EXPECT_EQ(testsupport::ReadFile(path),
            "{\n  \"streamId\": \"abc12345\",\n  \"serverHost\": \"localhost:3000\",\n"
            "  \"workspace\": \"/w\",\n  \"project\": \"p\",\n  \"startedAt\": 100,\n"
            "  \"pid\": " + std::to_string(getpid()) + ",\n  \"claudeSessionId\": \"c-1\",\n"
            "  \"panes\": [\n    {\n      \"paneId\": \"main\",\n      \"claudeSessionId\": \"c-1\"\n    }\n  ]\n}");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Under umask 022 an ordinary mkdir with mode 0777 would give 0755, so 0700 shows that the
  // directories are restricted on purpose. The transcripts directory must exist after the write
  // too, though no cursor was stored.
  for (const std::string& dir : {OrvaneDir(), SessionsDir(), OrvaneDir() + "/transcripts"}) {
    ASSERT_EQ(stat(dir.c_str(), &st), 0) << dir;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }

  auto back = ReadSessionFile(path);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(types::Encode(*back), types::Encode(sf));

  // Rewritten whole, nothing left beside it.
  sf.Panes.push_back({"pane2", "c-2"});
  write(sf);
  EXPECT_EQ(ReadSessionFile(path)->Panes.size(), 2u);
  EXPECT_EQ(sessionDirNames(), std::vector<std::string>{"abc12345.json"});

  DeleteSessionFile("abc12345");
  EXPECT_FALSE(fs::exists(path));
  DeleteSessionFile("abc12345");  // missing: ignored
}

// What an earlier orvane left open to the machine's other users (0755
// directories) is private after the next write; the files in them stay.
TEST(SessionFiles, AnOpenHomeIsMadePrivate) {
  testsupport::Sandbox sb;
  const std::string cursor = sb.WriteFile(sb.OrvaneHome() + "/transcripts/old1/cursor", "12");
  const std::string dirs[] = {OrvaneDir(), SessionsDir(), OrvaneDir() + "/transcripts"};
  // Writing the cursor file has already made the other two directories; this one must exist as
  // well before chmod can open it up.
  fs::create_directories(SessionsDir());
  for (const auto& dir : dirs) ASSERT_EQ(chmod(dir.c_str(), 0755), 0) << dir;
  write(sessionFile("abc12345", getpid()));
  for (const auto& dir : dirs) {
    struct stat st;
    ASSERT_EQ(stat(dir.c_str(), &st), 0) << dir;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }
  EXPECT_EQ(testsupport::ReadFile(cursor), "12");
}

TEST(SessionFiles, UnsafeStreamIDsNeverBecomePaths) {
  testsupport::Sandbox sb;
  auto st = WriteSessionFile(sessionFile("../escape", getpid()));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message,
            "failed to write session file: invalid stream id \"../escape\": only letters, digits, \"-\" and \"_\" are allowed");
  // Joined to the sessions directory, "../escape" would land one level up, at exactly this path.
  EXPECT_FALSE(fs::exists(sb.OrvaneHome() + "/escape.json"));

  // Deleting with an unsafe id touches nothing outside the sessions directory.
  std::string outside = sb.WriteFile(sb.OrvaneHome() + "/victim.json", "{}");
  DeleteSessionFile("../victim");
  EXPECT_TRUE(fs::exists(outside));

  // A file on disk whose id is unsafe reads as unreadable.
  std::string planted = sb.WriteFile(SessionsDir() + "/x.json", R"x({"streamId":"x;#(id)","pid":1})x");
  auto got = ReadSessionFile(planted);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message.find("invalid stream id"), std::string::npos) << got.error().message;
}

TEST(SessionFiles, ReadErrors) {
  testsupport::Sandbox sb;
  EXPECT_FALSE(ReadSessionFile(SessionsDir() + "/missing.json"));
  // In turn: empty, cut off, not an object, a PID of the wrong type, and no stream ID.
  for (std::string bad : {"", "{", "[1]", R"({"streamId":"ok","pid":"12"})", R"({"pid":3})"}) {
    std::string p = sb.WriteFile(SessionsDir() + "/bad.json", bad);
    EXPECT_FALSE(ReadSessionFile(p)) << bad;
  }
  // Unknown keys are ignored and absent ones keep their defaults, so files with extra or fewer
  // fields still load.
  std::string p = sb.WriteFile(SessionsDir() + "/ok.json", R"({"streamId":"ok","future":[1,2],"pid":3})");
  auto ok = ReadSessionFile(p);
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->PID, 3);
  EXPECT_EQ(ok->Workspace, "");
}

TEST(Finders, NothingWithoutSessionsDirectory) {
  testsupport::Sandbox sb;
  EXPECT_FALSE(FindSessionByWorkspace("/w"));
  EXPECT_FALSE(FindActiveSession());
  EXPECT_TRUE(FindAllActiveSessions().empty());
  CleanStaleSessions();
  auto r = ResolveTargetSession("");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "no active broadcast sessions found");
}

TEST(Finders, ByWorkspace) {
  testsupport::Sandbox sb;
  write(sessionFile("a1", 0, "/a/b", 100));
  write(sessionFile("a2", 0, "/a/b", 100));  // tie: a1 sorts first and wins
  write(sessionFile("b1", 0, "/x/y", 50));
  write(sessionFile("b2", 0, "/x/y/z", 60));  // newer and deeper
  write(sessionFile("e1", 0, "", 10));         // empty workspace: prefix of every absolute path
  // Matching respects path components: "/a/bc" starts with the characters of "/a/b" but is not
  // inside it, so only e1 is left.
  struct Case {
    std::string dir;
    std::string want;  // "" for none
  } cases[] = {
      {"/a/b", "a1"}, {"/a/b/c", "a1"}, {"/a/bc", "e1"}, {"/x/y/z/w", "b2"},
      {"/x/y", "b1"}, {"/q", "e1"},     {"rel", ""},
  };
  for (const auto& c : cases) {
    auto got = FindSessionByWorkspace(c.dir);
    EXPECT_EQ(got ? got->StreamID : "", c.want) << c.dir;
  }
  // A strictly newer file replaces the best.
  write(sessionFile("a3", 0, "/a", 200));
  // The start time decides, not the depth: "/a" at 200 beats the exact match "/a/b" at 100.
  EXPECT_EQ(FindSessionByWorkspace("/a/b")->StreamID, "a3");
}

TEST(Finders, PidRules) {
  testsupport::Sandbox sb;
  int64_t dead = deadPid();
  write(sessionFile("s0", 0));
  write(sessionFile("s1", 1));
  write(sessionFile("s2dead", dead));
  write(sessionFile("s3live", getpid()));
  write(sessionFile("s4neg", -1));
  sb.WriteFile(SessionsDir() + "/s5broken.json", "{\"streamId\":");
  sb.WriteFile(SessionsDir() + "/notes.txt", "not a session");

  // Process 1 counts as alive exactly when it may be signalled (always as root).
  bool oneAlive = kill(1, 0) == 0;
  // The first live file in name order wins. s0 is passed over because PID 0 never counts as alive.
  EXPECT_EQ(FindActiveSession()->StreamID, oneAlive ? "s1" : "s3live");
  // PID 1 is left out here even when it may be signalled, unlike in FindActiveSession.
  EXPECT_EQ(ids(FindAllActiveSessions()), std::vector<std::string>{"s3live"});
  EXPECT_EQ(FindSessionByWorkspace("/w")->StreamID, "s0");  // no liveness test there

  CleanStaleSessions();
  // Cleaning follows the stricter rule, so s1 goes whether or not process 1 answers. The
  // undecodable .json file goes too, while notes.txt stays because it is no session file.
  EXPECT_EQ(sessionDirNames(), (std::vector<std::string>{"notes.txt", "s3live.json"}));
  EXPECT_EQ(FindActiveSession()->StreamID, "s3live");
}

TEST(Finders, ProcessAlive) {
  EXPECT_TRUE(ProcessAlive(getpid()));
  EXPECT_FALSE(ProcessAlive(deadPid()));
  // kill() gives 0 and negative numbers a group meaning: kill(0, 0) probes the caller's own
  // process group and succeeds. Such values must be turned down before any signal test.
  EXPECT_FALSE(ProcessAlive(0));
  EXPECT_FALSE(ProcessAlive(-1));
  // Cut to a 32-bit pid_t this would become 0, which kill() accepts, so the range has to be
  // checked first.
  EXPECT_FALSE(ProcessAlive(int64_t(1) << 40));
}

TEST(ResolveTargetSession, Messages) {
  testsupport::Sandbox sb;
  write(sessionFile("gone", deadPid()));
  write(sessionFile("zero", 0));
  // One live session: an empty selection finds it.
  write(sessionFile("live1", getpid()));
  auto only = ResolveTargetSession("");
  ASSERT_TRUE(only);
  EXPECT_EQ(only->StreamID, "live1");

  write(sessionFile("live2", getpid()));
  // An empty want_err means that want_id must be found. "../sessions/live1" would lead back to an
  // existing file if joined to the directory, so the ID must be checked before any lookup.
  struct Case {
    std::string selected;
    std::string want_id;
    std::string want_err;
  } cases[] = {
      {"live2", "live2", ""},
      {"", "", "multiple active sessions found (live1, live2). Use select_session to choose one"},
      {"gone", "", "session \"gone\" is no longer running"},
      {"zero", "", "session \"zero\" is no longer running"},
      {"nope", "", "session \"nope\" not found"},
      {"../sessions/live1", "", "invalid stream id \"../sessions/live1\": only letters, digits, \"-\" and \"_\" are allowed"},
      {"a\"b", "", "invalid stream id \"a\\\"b\": only letters, digits, \"-\" and \"_\" are allowed"},
  };
  for (const auto& c : cases) {
    auto r = ResolveTargetSession(c.selected);
    if (c.want_err.empty()) {
      ASSERT_TRUE(r) << c.selected << ": " << r.error().message;
      EXPECT_EQ(r->StreamID, c.want_id);
    } else {
      ASSERT_FALSE(r) << c.selected;
      EXPECT_EQ(r.error().message, c.want_err);
    }
  }
}

// Writers replace session files while other processes read and clean them:
// a reader must never see a torn file, and cleaning must never remove the
// file of a stream that is alive.
TEST(SessionFiles, ReaderRacingWriter) {
  testsupport::Sandbox sb;
  SessionFile sf = sessionFile("racer", getpid());
  write(sf);
  std::string path = SessionFilePath("racer").value();
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 400; ++i) {
      SessionFile next = sf;
      next.StartedAt = i;
      // Vary the size so a torn write would show as a decode failure.
      for (int k = 0; k < i % 7 * 20; ++k) next.Panes.push_back({"pane" + std::to_string(k), "c"});
      ASSERT_TRUE(WriteSessionFile(next));
    }
    done = true;
  });
  int reads = 0, failures = 0, vanished = 0;
  while (!done) {
    auto got = ReadSessionFile(path);
    if (!got) ++failures;
    CleanStaleSessions();
    if (!fs::exists(path)) ++vanished;
    // The racer's PID is this process, so exactly one live session must be listed at every moment,
    // including while its file is being replaced.
    if (FindAllActiveSessions().size() != 1) ++failures;
    ++reads;
  }
  writer.join();
  // Without at least one read the zero counts below would prove nothing.
  EXPECT_GT(reads, 0);
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(vanished, 0);
  EXPECT_EQ(sessionDirNames(), std::vector<std::string>{"racer.json"});
}

}  // namespace
}  // namespace orvane::session
