#include "cmd/execute.h"

#include <gtest/gtest.h>

#include <map>

#include "internal/util/util.h"
#include "proc/proc.h"
#include "support/sandbox.h"

namespace orvane::cmd {
namespace {

struct OptionsCase {
  Args args;
  std::string env_stream_id;
  std::string want_id;
  bool want_resume;
};

TEST(ParseOrchestratorOptions, Table) {
  const OptionsCase cases[] = {
      {{"--stream-id", "abc", "--resume", "xyz"}, "", "abc", false},
      {{"--resume", "https://host/lives/xyz/"}, "", "xyz", true},
      {{"--resume", "  xyz  "}, "", "xyz", true},
      {{"--stream-id"}, "abc", "abc", false},
      {{"--resume"}, "abc", "abc", false},
      {{"foo", "--stream-id", "s1"}, "env", "s1", false},
      {{"--stream-id", "--resume", "r"}, "", "--resume", false},
      {{}, "", "", false},
      {{"--unknown"}, "e1", "e1", false},
  };
  for (const auto& c : cases) {
    auto env = [&](const char* name) {
      return std::string(name) == "STREAM_ID" ? c.env_stream_id : std::string();
    };
    auto o = ParseOrchestratorOptions(c.args, env);
    std::string label;
    for (auto& a : c.args) label += a + " ";
    EXPECT_EQ(o.resume_stream_id, c.want_id) << label;
    EXPECT_EQ(o.resume_mode, c.want_resume) << label;
  }
}

// A resume id that is not a safe stream id stops the orchestrator before it
// creates anything; a valid one gets past the check.
TEST(RunOrchestrator, RejectsInvalidStreamID) {
  struct Case {
    Args args;
    std::string env_stream_id;
    std::string want_err;
  } cases[] = {
      {{"--stream-id", "../../etc"}, "", "Error: invalid stream id \"../../etc\": "},
      {{"--resume", "https://host/lives/a%20b/"}, "", "Error: invalid stream id \"a%20b\": "},
      {{"--stream-id", "#(touch x)"}, "", "Error: invalid stream id \"#(touch x)\": "},
      {{"--stream-id", std::string(65, 'a')}, "", "Error: invalid stream id "},
      {{}, "bad id", "Error: invalid stream id \"bad id\": "},
  };
  testsupport::Sandbox sb;
  for (const auto& c : cases) {
    proc::Options o;
    o.argv = {testsupport::OrvaneBinary()};
    o.argv.insert(o.argv.end(), c.args.begin(), c.args.end());
    o.env = util::FilterEnv(proc::Environ(), "STREAM_ID");
    o.env->push_back("STREAM_ID=" + c.env_stream_id);
    auto out = proc::Run(o);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->exit_code, 1);
    EXPECT_TRUE(out->err.starts_with(c.want_err)) << out->err;
    EXPECT_EQ(out->out, "");
  }
}

// A valid id gets past the check: the orchestrator starts (without a terminal
// its attach ends at once) and shuts down normally.
TEST(RunOrchestrator, AcceptsValidStreamID) {
  const Args cases[] = {{"--stream-id", "abc12345"}, {"--resume", " https://host/lives/Ab-c_9/ "}};
  testsupport::Sandbox sb;
  testsupport::Tmux tmux(sb);
  for (const auto& args : cases) {
    proc::Options o;
    o.argv = {testsupport::OrvaneBinary()};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = util::FilterEnv(proc::Environ(), "STREAM_ID");
    o.timeout = std::chrono::seconds(30);
    auto out = proc::Run(o);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->exit_code, 0) << out->err;
    EXPECT_EQ(out->err.find("invalid stream id"), std::string::npos) << out->err;
  }
}

}  // namespace
}  // namespace orvane::cmd
