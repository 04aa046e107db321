// `orvane login` and `orvane logout` as the user runs them: the real binary,
// a fake provider, and the test in the browser's place. The desktop's opener
// is shadowed on PATH by a script that only records the URL.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>

#include "config/config.h"
#include "internal/auth/auth.h"
#include "internal/auth/fake_idp.h"
#include "proc/proc.h"
#include "support/sandbox.h"

namespace orvane {
namespace {

using testsupport::Browse;
using testsupport::FakeIdp;
using testsupport::ReadFile;
using testsupport::Sandbox;
using testsupport::WaitFor;

// Runs the real binary against a fake identity provider, with the test fetching the authorisation
// URL in place of a browser. SetUp builds the child environment that both `login` and `logout` run
// with. A login runs in the background: startLogin launches it, printedURL polls its output file
// for the URL, the test visits that URL, and waitLogin collects the exit status. That order
// matters, because the tests need the command still running when they visit the URL. The child's
// pid is shared state: it is positive only while there is a process left to reap.
class LoginBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    // Stand-ins for xdg-open and open: they record what they were asked to open.
    for (const char* name : {"xdg-open", "open"}) {
      std::string p = sb_.WriteFile(std::string("bin/") + name,
                                    "#!/bin/sh\nprintf '%s' \"$1\" > \"" + sb_.Path("opened") + "\"\n");
      chmod(p.c_str(), 0755);
    }
    for (const auto& e : config::Current()->environ) {
      // PATH and DEDEZUDU_SERVER are dropped here because they are added again below, so the child
      // sees one entry for each. The others are left out so that the developer's desktop and
      // server settings cannot affect the result.
      if (e.starts_with("PATH=") || e.starts_with("DISPLAY=") || e.starts_with("WAYLAND_DISPLAY=") ||
          e.starts_with("BROWSER=") || e.starts_with("DEDEZUDU_SERVER=") || e.starts_with("TOLVERN_SERVER="))
        continue;
      env_.push_back(e);
    }
    const char* path = std::getenv("PATH");
    // The sandbox's bin comes first, so its xdg-open and open are found before the system's.
    env_.push_back("PATH=" + sb_.Path("bin") + ":" + (path ? path : "/usr/bin:/bin"));
    env_.push_back("DEDEZUDU_SERVER=" + idp_.Host());
  }

  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      (void)proc::Wait(pid_);
    }
  }

  // Starts `orvane login` with its output going to files in the sandbox.
  void startLogin() {
    proc::StartOptions o;
    // The paths travel as $0, $1 and $2, so the shell never parses them as script text. With exec
    // the binary replaces the shell and keeps its pid, so the exit status and TearDown's SIGKILL
    // concern the login itself.
    o.argv = {"/bin/sh", "-c", "exec \"$0\" login >\"$1\" 2>\"$2\"", testsupport::OrvaneBinary(),
              sb_.Path("login.out"), sb_.Path("login.err")};
    o.env = env_;
    auto pid = proc::Start(o);
    ASSERT_TRUE(pid) << pid.error().message;
    pid_ = *pid;
  }

  // The authorisation URL as the command printed it.
  std::string printedURL() {
    const std::string marker = "(or visit: ";
    std::string url;
    EXPECT_TRUE(WaitFor(
        [&] {
          std::string out = ReadFile(sb_.Path("login.out"));
          size_t at = out.find(marker);
          size_t end = out.find(")\n", at);
          // Requiring the closing ")\n" as well keeps a half-written line from yielding a cut-off
          // URL; the next poll reads the file again.
          if (at == std::string::npos || end == std::string::npos) return false;
          url = out.substr(at + marker.size(), end - at - marker.size());
          return true;
        },
        10000));
    return url;
  }

  int waitLogin() {
    auto st = proc::Wait(pid_);
    // Once reaped, the pid may be reused by the system, so it is cleared to keep TearDown from
    // killing a stranger.
    pid_ = -1;
    return st ? st->exit_code : -1;
  }

  proc::Output runBinary(const std::string& word) {
    proc::Options o;
    o.argv = {testsupport::OrvaneBinary(), word};
    o.env = env_;
    auto r = proc::Run(o);
    EXPECT_TRUE(r);
    return r ? *r : proc::Output{};
  }

  Sandbox sb_;
  FakeIdp idp_;
  std::vector<std::string> env_;
  pid_t pid_ = -1;
};

TEST_F(LoginBinary, LogsInThroughTheBrowserStepThenLogsOutTwice) {
  startLogin();
  std::string url = printedURL();
  ASSERT_TRUE(url.starts_with(idp_.Base() + "/realms/test/protocol/openid-connect/auth?")) << url;

  httpc::Response page = Browse(url);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Login successful!"), std::string::npos);
  EXPECT_EQ(waitLogin(), 0) << ReadFile(sb_.Path("login.err"));

  EXPECT_EQ(ReadFile(sb_.Path("login.out")),
            "Discovering auth configuration from " + idp_.Host() + "...\n"
            "Opening browser to log in... (or visit: " + url + ")\n"
            "Logged in as alice\n");
  EXPECT_EQ(ReadFile(sb_.Path("login.err")), "");
  // Polled, since nothing here waits for the opener script to finish writing its file.
  EXPECT_TRUE(WaitFor([&] { return ReadFile(sb_.Path("opened")) == url; }));

  struct stat st {};
  ASSERT_EQ(stat(auth::authFilePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto stored = auth::LoadAuth();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->ClientID, "orvane-test-client");
  EXPECT_EQ(stored->User.Email, "alice@example.com");
  // The token is good for the server: a refresh with the stored client succeeds.
  ASSERT_TRUE(auth::RefreshToken(*stored));

  proc::Output first = runBinary("logout");
  EXPECT_EQ(first.exit_code, 0);
  EXPECT_EQ(first.out, "Logged out successfully.\n");
  // With no login stored, logout still counts as success; only the message differs.
  proc::Output second = runBinary("logout");
  EXPECT_EQ(second.exit_code, 0);
  EXPECT_EQ(second.out, "Not logged in.\n");
  EXPECT_FALSE(std::filesystem::exists(auth::authFilePath()));
}

TEST_F(LoginBinary, ForgedStateFailsWithStatusOne) {
  // Set before the login starts, so the provider is already in this mode when the command first
  // contacts it.
  idp_.Set(R"({"authMode":"badstate"})");
  startLogin();
  httpc::Response page = Browse(printedURL());
  EXPECT_EQ(page.status, 400);
  EXPECT_NE(page.body.find("Invalid state parameter"), std::string::npos);
  EXPECT_EQ(waitLogin(), 1);
  EXPECT_EQ(ReadFile(sb_.Path("login.err")), "Error: state mismatch\n");
  EXPECT_FALSE(std::filesystem::exists(auth::authFilePath()));
}

}  // namespace
}  // namespace orvane
