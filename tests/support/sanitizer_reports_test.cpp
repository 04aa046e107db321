// A sanitizer report written by a child process fails the test that ran it,
// even when the child's exit status is what the test expects.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "proc/proc.h"

namespace orvane::testsupport {
namespace {

// Run only by the case below, in a test process of its own.
TEST(SanitizerReports, DISABLED_ChildWithAFault) {
  const char* kind = std::getenv("ORVANE_TEST_FAULT");
  ASSERT_NE(kind, nullptr);
  proc::Options o;
  o.argv = {SANITIZER_FAULT, kind};
  auto out = proc::Run(o);
  ASSERT_TRUE(out.has_value());
}

TEST(SanitizerReports, AChildsReportFailsTheTest) {
  // The faults this build's sanitizers catch, with the words of their report.
  std::vector<std::pair<std::string, std::string>> cases;
  std::string sanitizers = ORVANE_SANITIZE_LIST;
  if (sanitizers.find("address") != std::string::npos) cases.emplace_back("heap-overflow", "heap-buffer-overflow");
  if (sanitizers.find("undefined") != std::string::npos) cases.emplace_back("signed-overflow", "signed integer overflow");
  if (sanitizers.find("thread") != std::string::npos) cases.emplace_back("data-race", "ThreadSanitizer: data race");
  ASSERT_FALSE(cases.empty()) << sanitizers;
  for (const auto& [kind, words] : cases) {
    proc::Options o;
    o.argv = {"/proc/self/exe", "--gtest_also_run_disabled_tests",
              "--gtest_filter=SanitizerReports.DISABLED_ChildWithAFault"};
    o.env = config::Current()->environ;
    o.env->push_back("ORVANE_TEST_FAULT=" + kind);
    o.merge_output = true;
    auto out = proc::Run(o);
    ASSERT_TRUE(out.has_value());
    EXPECT_NE(out->exit_code, 0) << kind << ":\n" << out->out;
    EXPECT_NE(out->out.find("a child process wrote a sanitizer report"), std::string::npos) << kind << ":\n" << out->out;
    EXPECT_NE(out->out.find(words), std::string::npos) << kind << ":\n" << out->out;
  }
}

}  // namespace
}  // namespace orvane::testsupport
