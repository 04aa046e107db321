#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "internal/session/session.h"
#include "support/sandbox.h"

namespace orvane::session {
namespace {

// Sets or unsets HOME and ORVANE_HOME for one case; the Sandbox puts the
// originals back at the end of the test.
void setEnv(const char* name, const std::optional<std::string>& v) {
  if (v) setenv(name, v->c_str(), 1);
  else unsetenv(name);
}

TEST(OrvaneDir, Table) {
  testsupport::Sandbox sb;
  struct Case {
    std::optional<std::string> orvane_home, home;
    std::string want;
  } cases[] = {
      {"/tmp/x", "/home/u", "/tmp/x/.orvane"},
      {"/tmp/x//", "/home/u", "/tmp/x/.orvane"},
      {"", "/home/u", "/home/u/.orvane"},
      {std::nullopt, "/home/u/", "/home/u/.orvane"},
      {std::nullopt, std::nullopt, ".orvane"},
      {"", "", ".orvane"},
      {"rel", std::nullopt, "rel/.orvane"},
  };
  for (const auto& c : cases) {
    setEnv("ORVANE_HOME", c.orvane_home);
    setEnv("HOME", c.home);
    EXPECT_EQ(OrvaneDir(), c.want) << c.want;
  }
  setenv("ORVANE_HOME", "/tmp/x", 1);
  EXPECT_EQ(SessionsDir(), "/tmp/x/.orvane/sessions");
  EXPECT_EQ(SessionFilePath("abc12345").value(), "/tmp/x/.orvane/sessions/abc12345.json");
  EXPECT_EQ(TranscriptCursorDir("abc12345").value(), "/tmp/x/.orvane/transcripts/abc12345");
}

TEST(OrvaneDir, StreamIDPathsRefuseUnsafeIDs) {
  testsupport::Sandbox sb;
  for (std::string bad : {"", "..", "../x", "a/b", "x y", "#(id)"}) {
    auto cursor = TranscriptCursorDir(bad);
    ASSERT_FALSE(cursor) << bad;
    EXPECT_TRUE(cursor.error().message.starts_with("invalid stream id ")) << cursor.error().message;
    EXPECT_FALSE(SessionFilePath(bad)) << bad;
  }
}

TEST(ClaudeDirs, ConfigDirAndProjectKey) {
  testsupport::Sandbox sb;
  setenv("CLAUDE_CONFIG_DIR", "/cfg/claude/", 1);
  EXPECT_EQ(ClaudeConfigDir(), "/cfg/claude");
  setenv("CLAUDE_CONFIG_DIR", "", 1);
  setenv("HOME", "/home/u", 1);
  EXPECT_EQ(ClaudeConfigDir(), "/home/u/.claude");
  unsetenv("CLAUDE_CONFIG_DIR");
  unsetenv("HOME");
  EXPECT_EQ(ClaudeConfigDir(), "");

  struct Case {
    std::string path, key;
  } cases[] = {
      {"/Users/dev/app", "-Users-dev-app"},
      {"/home/u/my_app.v2", "-home-u-my-app-v2"},
      {"/a b/c~d/\xc3\xa9x", "-a-b-c-d--x"},
      {"/p/\xf0\x9f\x98\x80", "-p---"},
      {"/\xff", "--"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ClaudeProjectKey(c.path), c.key) << c.path;
}

}  // namespace
}  // namespace orvane::session
