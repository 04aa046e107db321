#include "support/reaper.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

#include "proc/proc.h"
#include "support/sandbox.h"

namespace orvane::testsupport {
namespace {

long parentOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(text.substr(close + 1));
  char state;
  long ppid = -1;
  rest >> state >> ppid;
  return ppid;
}

// A process that detaches the way a tmux server does (its own session, its
// starter gone) still ends with the test that caused it.
TEST(Reaper, DetachedProcessesComeBackToTheTestAndAreKilled) {
  proc::Options o;
  o.argv = {"sh", "-c", "setsid sleep 300 </dev/null >/dev/null 2>&1 & echo $!"};
  auto out = proc::Run(o);
  ASSERT_TRUE(out && out->Ok());
  pid_t daemon = static_cast<pid_t>(std::stol(out->out));
  ASSERT_TRUE(WaitFor([&] { return parentOf(daemon) == getpid(); }))
      << "the detached process was not re-parented to the test";
  EXPECT_GE(KillDescendants(), 1);
  EXPECT_NE(kill(daemon, 0), 0);
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace orvane::testsupport
