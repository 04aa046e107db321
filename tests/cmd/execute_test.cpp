#include "cmd/execute.h"

#include <gtest/gtest.h>

#include <map>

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

}  // namespace
}  // namespace orvane::cmd
