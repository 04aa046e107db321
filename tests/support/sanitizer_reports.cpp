// Linked into every test program of a sanitizer build: a sanitizer report
// written by a child (orvane, orvane-ttyd, a hook run from a tmux pane) fails
// the test. A child's report would otherwise go to a stderr nobody reads, and
// its exit status (1 for AddressSanitizer) looks like an ordinary failure to a
// test that expects one. So the children are told, through the environment
// they inherit, to write their reports into a directory of this test process,
// and the test fails when that directory is not empty at its end. The test
// process itself keeps reporting on its own stderr and dies of it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/sandbox.h"
#include "support/reaper.h"

namespace orvane::testsupport {
namespace {

// How long the end of a test waits for children still exiting (a pane's
// hook, a terminal server told to stop) to write their reports.
constexpr auto kChildExitWait = std::chrono::seconds(2);

void appendOption(const char* var, const std::string& option) {
  const char* old = std::getenv(var);
  std::string value = old && *old ? std::string(old) + ":" + option : option;
  testsupport::SetEnv(var, value);
}

class ChildReports : public testing::Environment {
 public:
  // Not at start-up: listing the tests (CTest's discovery) runs no
  // environment, and would leave the directory behind.
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/orvane-sanitizer-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr) << "no directory for the children's sanitizer reports";
    dir_ = tmpl;
    // log_path is a common flag: each runtime (and UndefinedBehaviorSanitizer
    // inside AddressSanitizer's) reads it from its own variable.
    appendOption("ASAN_OPTIONS", "log_path=" + dir_ + "/asan");
    appendOption("UBSAN_OPTIONS", "log_path=" + dir_ + "/ubsan");
    appendOption("TSAN_OPTIONS", "log_path=" + dir_ + "/tsan");
  }

  void TearDown() override {
    if (dir_.empty()) return;
    auto deadline = std::chrono::steady_clock::now() + kChildExitWait;
    while (LiveChildren() > 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir_, ec)) {
      std::ifstream in(entry.path());
      std::stringstream text;
      text << in.rdbuf();
      ADD_FAILURE() << "a child process wrote a sanitizer report (" << entry.path().filename().string()
                    << "):\n"
                    << text.str();
    }
    std::filesystem::remove_all(dir_, ec);
  }

 private:
  std::string dir_;
};

testing::Environment* const childReports = testing::AddGlobalTestEnvironment(new ChildReports);

}  // namespace
}  // namespace orvane::testsupport
