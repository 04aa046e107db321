/*
 * Checks how the data and Claude config directories follow from environment variables, and how a
 * path becomes a project key. Each test sets the variables inside a Sandbox and then compares the
 * returned strings. The ID tests also check that path builders refuse an ID instead of joining it.
 */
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
  if (v) testsupport::SetEnv(name, v->c_str());
  else testsupport::SetEnv(name, std::nullopt);
}

TEST(OrvaneDir, Table) {
  testsupport::Sandbox sb;
  // An empty variable counts as unset: ORVANE_HOME "" falls through to HOME, and with both empty
  // the result is the relative ".orvane".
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
  // The last case left ORVANE_HOME at "rel", so it is set again before the derived paths are
  // compared.
  testsupport::SetEnv("ORVANE_HOME", "/tmp/x");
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
  testsupport::SetEnv("CLAUDE_CONFIG_DIR", "/cfg/claude/");
  EXPECT_EQ(ClaudeConfigDir(), "/cfg/claude");
  testsupport::SetEnv("CLAUDE_CONFIG_DIR", "");
  testsupport::SetEnv("HOME", "/home/u");
  EXPECT_EQ(ClaudeConfigDir(), "/home/u/.claude");
  // With neither variable the result is empty, not a relative path as OrvaneDir gives.
  testsupport::SetEnv("CLAUDE_CONFIG_DIR", std::nullopt);
  testsupport::SetEnv("HOME", std::nullopt);
  EXPECT_EQ(ClaudeConfigDir(), "");

  // Dashes are counted per UTF-16 unit, not per byte: the two-byte é gives one, the four-byte
  // emoji gives two, and the lone invalid byte 0xff gives one.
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
