/*
 * Runs small real programs to check how children are started, fed, waited for and ended. Run
 * gathers a child's whole result, Capture reduces that to trimmed text or an error, and Start
 * leaves the caller to reap the child with Wait. For Run, a bad exit status or a timeout is still
 * a result, while a missing program or directory is an error.
 */
#include "proc/proc.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <functional>

#include "support/sandbox.h"

namespace orvane::proc {
namespace {

TEST(Run, CapturesOutputsSeparatelyAndExitStatus) {
  Options o;
  o.argv = {"sh", "-c", "echo out; echo err >&2; exit 3"};
  auto r = proc::Run(o);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->exit_code, 3);
}

TEST(Run, MergesOutputsInOrder) {
  Options o;
  o.argv = {"sh", "-c", "echo a; echo b >&2; echo c"};
  o.merge_output = true;
  auto r = proc::Run(o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "a\nb\nc\n");
  EXPECT_EQ(r->err, "");
}

TEST(Run, FeedsLargeStdinWhileReadingLargeOutput) {
  // Larger than any pipe buffer in both directions: a runner that writes all
  // input before reading would deadlock here.
  std::string input(1 << 20, 'x');
  Options o;
  o.argv = {"cat"};
  o.stdin_data = input;
  auto r = proc::Run(o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out.size(), input.size());
  EXPECT_EQ(r->exit_code, 0);
}

TEST(Run, ChildThatIgnoresItsInputDoesNotHurtUs) {
  Options o;
  o.argv = {"true"};
  // true exits without reading this 1 MiB, so the write meets a closed pipe; that must neither
  // fail the run nor kill the test with SIGPIPE.
  o.stdin_data = std::string(1 << 20, 'x');
  auto r = proc::Run(o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 0);
}

TEST(Run, DirectoryAndEnvironment) {
  testsupport::Sandbox sb;
  Options o;
  // HOME prints as none only when it is unset, which shows that env replaces the inherited
  // environment instead of adding to it.
  o.argv = {"sh", "-c", "pwd; echo \"$FOO\"; echo \"${HOME-none}\""};
  o.dir = sb.Root();
  o.env = std::vector<std::string>{"FOO=bar baz", "PATH=/usr/bin:/bin"};
  auto r = proc::Run(o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, sb.Root() + "\nbar baz\nnone\n");
}

TEST(Run, ArgumentsReachTheChildUnsplitAndUnexpanded) {
  Options o;
  // printf repeats its format for each argument, so every | marks where one argument ended.
  o.argv = {"printf", "%s|", "a b", "$HOME", "'q'", "`x`"};
  auto r = proc::Run(o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "a b|$HOME|'q'|`x`|");
}

TEST(Run, MissingProgramAndMissingDirectoryAreErrors) {
  Options o;
  o.argv = {"orvane-no-such-program"};
  auto r = proc::Run(o);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(errors::Kind::kNotFound));
  // The program exists now, so the error can come from the directory alone.
  o.argv = {"true"};
  o.dir = "/no/such/dir";
  r = proc::Run(o);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("No such file"), std::string::npos) << r.error().message;
}

TEST(Run, TimeoutKillsTheChild) {
  Options o;
  o.argv = {"sleep", "30"};
  o.timeout = std::chrono::milliseconds(200);
  auto r = proc::Run(o);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->signal, SIGKILL);
}

TEST(Capture, TrimsOutputAndWrapsFailureText) {
  Options o;
  o.argv = {"sh", "-c", "echo '  hi  '"};
  auto r = Capture(o);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "hi");
  o.argv = {"sh", "-c", "echo 'fatal: not a git repository' >&2; exit 128"};
  r = Capture(o);
  ASSERT_FALSE(r);
  // The message is the program's name followed by its trimmed stderr.
  EXPECT_EQ(r.error().message, "sh: fatal: not a git repository");
}

TEST(Start, RunsWithoutWaitingAndWaitReportsStatus) {
  StartOptions o;
  o.argv = {"sh", "-c", "exit 7"};
  auto pid = Start(o);
  ASSERT_TRUE(pid);
  auto st = Wait(*pid);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->exit_code, 7);
}

// A descriptor some library opened without close-on-exec (here a plain
// pipe) must not reach a child: one that does keeps the pipe's reader from
// seeing its end for as long as the child lives.
TEST(Start, NoDescriptorBeyondTheStandardThreeReachesAChild) {
  struct Case {
    const char* name;
    std::function<pid_t(const StartOptions&)> start;
  };
  const Case cases[] = {
      {"Start", [](const StartOptions& o) { return Start(o).value_or(-1); }},
      {"StartPiped",
       [](const StartOptions& o) {
         auto p = StartPiped(o);
         if (!p) return pid_t{-1};
         close(p->in);
         close(p->out);
         return p->pid;
       }},
  };
  for (const auto& c : cases) {
    int leak[2];
    ASSERT_EQ(pipe(leak), 0);
    StartOptions o;
    o.argv = {"sleep", "10"};
    const pid_t pid = c.start(o);
    ASSERT_GT(pid, 0) << c.name;
    // With the test's own write end closed, only a copy inherited by the child could keep the pipe
    // open; without one, poll reports the hang-up at once.
    close(leak[1]);
    pollfd p{leak[0], POLLIN, 0};
    // The 3 s limit is shorter than the child's 10 s sleep, so an inherited end shows as a
    // timeout, not as a late success.
    const int ready = poll(&p, 1, 3000);
    char b;
    EXPECT_EQ(ready, 1) << c.name << ": the child holds the pipe's other end";
    if (ready == 1) {
      // Nothing was written, so 0 bytes means end of file.
      EXPECT_EQ(read(leak[0], &b, 1), 0) << c.name;
    }
    close(leak[0]);
    kill(pid, SIGKILL);
    (void)Wait(pid);
  }
}

TEST(LookPath, FindsOnPathAndRejectsMissing) {
  auto p = LookPath("sh");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->front(), '/');
  EXPECT_FALSE(LookPath("orvane-no-such-program"));
  EXPECT_TRUE(LookPath("/bin/sh"));
  // This file exists but has no execute permission, so it is refused.
  EXPECT_FALSE(LookPath("/etc/passwd"));
}

}  // namespace
}  // namespace orvane::proc
