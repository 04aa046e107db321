#include "support/sandbox.h"
#include "internal/fkeybar/mode.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/fkeybar/messages.h"

namespace orvane::fkeybar {
namespace {

TEST(FKeyBarMode, Table) {
  struct Case {
    std::vector<std::string> args;
    Screen screen;
    std::string streamID;
  } cases[] = {
      {{}, Screen::kBar, ""},
      {{"--stream-id", "s1"}, Screen::kBar, "s1"},
      {{"--info"}, Screen::kInfo, ""},
      {{"--menu", "--stream-id", "s2"}, Screen::kInfo, "s2"},
      {{"--help-screen"}, Screen::kHelp, ""},
      {{"--info", "--help-screen"}, Screen::kHelp, ""},
      {{"--help-screen", "--info"}, Screen::kHelp, ""},
      {{"--stream-id"}, Screen::kBar, ""},
      {{"--stream-id", "--info"}, Screen::kBar, "--info"},
      {{"--INFO", "-info", "info", "x"}, Screen::kBar, ""},
  };
  for (const auto& c : cases) {
    Mode m = SelectMode(c.args);
    std::string desc;
    for (auto& a : c.args) desc += a + " ";
    EXPECT_EQ(m.screen, c.screen) << desc;
    EXPECT_EQ(m.streamID, c.streamID) << desc;
  }
}

TEST(FKeyBarMode, VSCodeOnlyForExactName) {
  struct Case {
    const char* value;
    bool want;
  } cases[] = {{"vscode", true}, {"VSCode", false}, {"vscode ", false}, {"iTerm.app", false}, {nullptr, false}};
  for (const auto& c : cases) {
    if (c.value) testsupport::SetEnv("TERM_PROGRAM", c.value);
    else testsupport::SetEnv("TERM_PROGRAM", std::nullopt);
    EXPECT_EQ(DetectVSCode(), c.want) << (c.value ? c.value : "(unset)");
  }
  testsupport::SetEnv("TERM_PROGRAM", std::nullopt);
  EXPECT_EQ(FKeyName(1, false), "F1");
  EXPECT_EQ(FKeyName(10, false), "F10");
  EXPECT_EQ(FKeyName(10, true), "^b0");
  EXPECT_EQ(FKeyName(4, true), "^b4");
}

}  // namespace
}  // namespace orvane::fkeybar
