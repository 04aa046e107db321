/*
 * Runs the file helpers against a real filesystem: atomic replacement, bounded reads, directory
 * creation and the debug log, with a text-only table for path cleaning. Tests that touch the disk
 * work in a Sandbox of their own and look at the result through testsupport::ReadFile, listDir and
 * modeOf, not through the helper being tested. The umask, ORVANE_DEBUG and the log path belong to
 * the whole process, so a test that changes one sets it back, or leaves that to the DebugLogOn
 * fixture.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <thread>

#include "internal/util/util.h"
#include "support/sandbox.h"

namespace fs = std::filesystem;

namespace orvane::util {
namespace {

// Sorted because directory_iterator promises no order. Entries of every kind are listed, so a
// leftover temporary file makes the comparison fail.
std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Uses lstat, so a link would report its own mode and not its target's. The mask drops the file
// type and keeps the permission, set-id and sticky bits.
mode_t modeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(WriteFileAtomic, CreatesAndReplacesWithMode) {
  testsupport::Sandbox sb;
  // A fixed umask keeps the expected modes independent of whoever runs the tests; 022 takes
  // nothing away from 0644 or 0600.
  mode_t old = umask(022);
  std::string p = sb.Path("f.json");
  ASSERT_TRUE(WriteFileAtomic(p, "first", 0644));
  EXPECT_EQ(testsupport::ReadFile(p), "first");
  EXPECT_EQ(modeOf(p), 0644u);
  // The mode comes from this call and not from the file being replaced: 0644 becomes 0600.
  ASSERT_TRUE(WriteFileAtomic(p, "second, longer", 0600, true));
  EXPECT_EQ(testsupport::ReadFile(p), "second, longer");
  EXPECT_EQ(modeOf(p), 0600u);
  ASSERT_TRUE(WriteFileAtomic(p, "", 0644));
  EXPECT_EQ(testsupport::ReadFile(p), "");
  umask(old);
  // No temporary file is left behind.
  EXPECT_EQ(listDir(sb.Root()), (std::vector<std::string>{"f.json", "home", "tmux"}));
}

TEST(WriteFileAtomic, FailureLeavesNothing) {
  testsupport::Sandbox sb;
  auto st = WriteFileAtomic(sb.Path("missing/f.json"), "x", 0644);
  ASSERT_FALSE(st);
  // The message has to name the file asked for, not a temporary one. Only the start is compared,
  // as the rest is the reason for the failure.
  EXPECT_TRUE(st.error().message.starts_with("failed to write " + sb.Path("missing/f.json") + ": "))
      << st.error().message;
  // Renaming over a directory fails; the temporary file must go.
  fs::create_directories(sb.Path("dir/taken"));
  EXPECT_FALSE(WriteFileAtomic(sb.Path("dir/taken"), "x", 0644));
  EXPECT_EQ(listDir(sb.Path("dir")), std::vector<std::string>{"taken"});
}

TEST(WriteFileAtomic, ReplacesALinkNotItsTarget) {
  testsupport::Sandbox sb;
  std::string target = sb.WriteFile("target", "keep");
  std::string link = sb.Path("link");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  ASSERT_TRUE(WriteFileAtomic(link, "new", 0644));
  EXPECT_EQ(testsupport::ReadFile(target), "keep");
  // symlink_status does not follow links, so this holds only if the link itself gave way to a
  // regular file.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(link)));
  EXPECT_EQ(testsupport::ReadFile(link), "new");
}

TEST(WriteFileAtomic, ReaderSeesOldOrNewNeverPart) {
  testsupport::Sandbox sb;
  std::string p = sb.Path("f");
  // The two contents differ in both letter and length, so a cut-off or mixed read equals neither
  // of them.
  std::string a(100000, 'a'), b(150000, 'b');
  ASSERT_TRUE(WriteFileAtomic(p, a, 0644));
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // Starts with b, since a is already in place: even i writes b, odd i writes a, and each write
    // changes the content.
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(WriteFileAtomic(p, i % 2 ? a : b, 0644));
    stop = true;
  });
  int reads = 0;
  while (!stop) {
    std::string got = testsupport::ReadFile(p);
    ASSERT_TRUE(got == a || got == b) << "read " << got.size() << " bytes";
    ++reads;
  }
  writer.join();
  // Without a single read the loop above would have shown nothing.
  EXPECT_GT(reads, 0);
}

// Files the tool reads whole may have been replaced by anything: a FIFO would
// block the open for ever, /dev/zero would never end.
TEST(ReadFileBounded, OnlySmallRegularFilesAndNeverBlocks) {
  testsupport::Sandbox sb;
  std::string small = sb.WriteFile("small", "12345");
  // 100 bytes is over the limit of 64 used for the table and exactly at the limit used in the last
  // check.
  std::string big = sb.WriteFile("big", std::string(100, 'x'));
  std::string fifo = sb.Path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string toZero = sb.Path("zero");
  ASSERT_EQ(symlink("/dev/zero", toZero.c_str()), 0);
  std::string toSmall = sb.Path("link");
  ASSERT_EQ(symlink(small.c_str(), toSmall.c_str()), 0);
  fs::create_directories(sb.Path("dir"));
  struct Row {
    std::string path;
    bool follow;
    const char* want;  // the content, or nullptr for an error
    std::string error;
  };
  // The follow flag decides how a link fails or succeeds. With it, the link to /dev/zero is opened
  // and then turned down as not a regular file; without it, the open itself fails, even for the
  // link to a good small file.
  const Row rows[] = {
      {small, false, "12345", ""},
      {small + "-missing", true, nullptr, "open " + small + "-missing: "},
      {big, true, nullptr, big + " is larger than 64 bytes"},
      {fifo, true, nullptr, fifo + " is not a regular file"},
      {toZero, true, nullptr, toZero + " is not a regular file"},
      {toZero, false, nullptr, "open " + toZero + ": "},
      {toSmall, true, "12345", ""},
      {toSmall, false, nullptr, "open " + toSmall + ": "},
      {sb.Path("dir"), true, nullptr, sb.Path("dir") + " is not a regular file"},
  };
  for (const Row& row : rows) {
    auto got = ReadFileBounded(row.path, 64, row.follow);
    if (row.want) {
      ASSERT_TRUE(got) << row.path << ": " << got.error().message;
      EXPECT_EQ(*got, row.want);
    } else {
      ASSERT_FALSE(got) << row.path;
      // Compared by prefix, because the "open ...: " rows leave out the system's reason that
      // follows.
      EXPECT_TRUE(got.error().message.starts_with(row.error)) << got.error().message;
    }
  }
  EXPECT_TRUE(ReadFileBounded(small + "-missing", 64).error().Is(errors::Kind::kNotFound));
  // The limit is inclusive: 100 bytes pass with a limit of 100.
  EXPECT_EQ(ReadFileBounded(big, 100).value_or(""), std::string(100, 'x'));
}

TEST(MakeDirs, CreatesParentsWithModeAndAcceptsExisting) {
  testsupport::Sandbox sb;
  mode_t old = umask(022);
  // The doubled and the trailing slash must count as plain separators and not as empty names.
  std::string deep = sb.Path("a/b//c/");
  ASSERT_TRUE(MakeDirs(deep, 0755));
  // The second call finds every directory in place and must still succeed.
  ASSERT_TRUE(MakeDirs(deep, 0755));
  umask(old);
  EXPECT_TRUE(fs::is_directory(sb.Path("a/b/c")));
  EXPECT_EQ(modeOf(sb.Path("a/b")), 0755u);
  sb.WriteFile("file", "x");
  // The error names the component that is in the way, "file", and not the whole path asked for.
  auto st = MakeDirs(sb.Path("file/sub"), 0755);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "failed to create " + sb.Path("file") + ": Not a directory");
}

// Works on the text alone, so none of these paths has to exist. In "a/../.." the first ".."
// cancels "a" and the second has nothing left to cancel, so ".." remains; at the root there is
// nothing above, so "/.." is "/".
TEST(CleanPath, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "."},         {"/", "/"},           {"a//b/", "a/b"},   {"/x//y///.orvane", "/x/y/.orvane"},
      {"./a/./b", "a/b"}, {"/a/../b", "/b"},    {"/..", "/"},       {"../a", "../a"},
      {"a/../..", ".."}, {".orvane", ".orvane"}, {"/tmp/x/", "/tmp/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

// Debugging on (ORVANE_DEBUG=1) for one test, and the log where the test
// puts it; both as they were afterwards.
class DebugLogOn : public testing::Test {
 protected:
  void SetUp() override { testsupport::SetEnv("ORVANE_DEBUG", "1"); }
  // Runs before sb_ is destroyed, so the log path no longer points into the sandbox when that
  // goes.
  void TearDown() override {
    SetDebugLogPathForTest("");
    testsupport::SetEnv("ORVANE_DEBUG", std::nullopt);
  }
  testsupport::Sandbox sb_;
};

// Private, in orvane's home, and only while debugging: its lines name
// sessions and what the agent did.
TEST(DebugLog, OnlyWhileDebuggingAndInOrvanesHome) {
  testsupport::Sandbox sb;
  const std::string want = sb.OrvaneHome() + "/debug.log";
  EXPECT_EQ(DebugLogPath(), want);
  testsupport::SetEnv("ORVANE_DEBUG", std::nullopt);
  DebugLog("hook %s", "stop");
  EXPECT_FALSE(fs::exists(want));
  // With debugging off not even the directory is made; the first line logged with it on has to
  // create both.
  EXPECT_FALSE(fs::exists(sb.OrvaneHome()));

  testsupport::SetEnv("ORVANE_DEBUG", "1");
  // A umask of 0 masks nothing, so the 0600 and 0700 checked below must come from DebugLog itself.
  mode_t old = umask(0);
  DebugLog("hook %s", "stop");
  umask(old);
  testsupport::SetEnv("ORVANE_DEBUG", std::nullopt);
  EXPECT_TRUE(std::regex_match(testsupport::ReadFile(want), std::regex(R"(^\d\d:\d\d:\d\d\.\d{3} hook stop\n$)")))
      << testsupport::ReadFile(want);
  EXPECT_EQ(modeOf(want), 0600u);
  EXPECT_EQ(modeOf(sb.OrvaneHome()), 0700u);
}

TEST_F(DebugLogOn, AppendsTimestampedLinesToAPrivateFile) {
  std::string p = sb_.WriteFile("debug.log", "");
  ASSERT_EQ(chmod(p.c_str(), 0644), 0);  // as an earlier orvane left it
  SetDebugLogPathForTest(p);
  // A umask of 022 would let others read a file created with 0644. The 0600 expected below
  // therefore means that DebugLog narrows the mode of a file that already exists.
  mode_t old = umask(022);
  DebugLog("hook %s: %d", "stop", 2);
  umask(old);
  DebugLog("second");
  std::string got = testsupport::ReadFile(p);
  std::regex want(R"(^\d\d:\d\d:\d\d\.\d{3} hook stop: 2\n\d\d:\d\d:\d\d\.\d{3} second\n$)");
  EXPECT_TRUE(std::regex_match(got, want)) << got;
  EXPECT_EQ(modeOf(p), 0600u);
}

TEST_F(DebugLogOn, NeverFollowsALink) {
  std::string victim = sb_.WriteFile("victim", "precious");
  std::string p = sb_.Path("debug.log");
  ASSERT_EQ(symlink(victim.c_str(), p.c_str()), 0);
  SetDebugLogPathForTest(p);
  DebugLog("overwrite?");
  // DebugLog reports no failure to its caller, so the untouched target is the evidence that the
  // line was dropped.
  EXPECT_EQ(testsupport::ReadFile(victim), "precious");
}

TEST_F(DebugLogOn, SkipsFifosAndOtherUsersFiles) {
  std::string fifo = sb_.Path("fifo.log");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  SetDebugLogPathForTest(fifo);
  DebugLog("must not block");  // hangs here if the FIFO were opened for writing
  // Giving a file to another user takes root, so this part is left out for everyone else.
  if (geteuid() == 0) {
    std::string theirs = sb_.WriteFile("theirs.log", "");
    ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
    SetDebugLogPathForTest(theirs);
    DebugLog("private");
    EXPECT_EQ(testsupport::ReadFile(theirs), "");
  }
}

TEST_F(DebugLogOn, ConcurrentWritersKeepWholeLines) {
  std::string p = sb_.Path("debug.log");
  SetDebugLogPathForTest(p);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([t] {
      // The long filler makes a torn or interleaved write visible: the pattern below wants exactly
      // 200 x before the line ends.
      for (int i = 0; i < 100; ++i) DebugLog("writer %d line %d %s", t, i, std::string(200, 'x').c_str());
    });
  for (auto& th : ts) th.join();
  std::string got = testsupport::ReadFile(p);
  std::regex line(R"(\d\d:\d\d:\d\d\.\d{3} writer \d line \d+ x{200})");
  size_t count = 0, start = 0;
  while (start < got.size()) {
    size_t nl = got.find('\n', start);
    // A last line without its newline fails here and is not counted.
    ASSERT_NE(nl, std::string::npos);
    EXPECT_TRUE(std::regex_match(got.substr(start, nl - start), line));
    start = nl + 1;
    ++count;
  }
  // Four writers with 100 lines each: none lost, none doubled up.
  EXPECT_EQ(count, 400u);
}

}  // namespace
}  // namespace orvane::util
