/*
 * Checks the exact bytes RenderFKeyEntry and the shared styles emit for each colour profile, so a
 * change of attribute order or colour fallback shows up as a string difference. The profile is
 * either passed to the call or, in one test, set for the process and left out of the call.
 */
#include "internal/styles/styles.h"

#include <gtest/gtest.h>

namespace orvane::styles {
namespace {

using termstyle::Profile;

TEST(Styles, KeyChip) {
  struct Case {
    Profile profile;
    const char* key;
    const char* action;
    std::string want;
  } cases[] = {
      {Profile::kTrueColor, "F1", " Info", "\x1b[7mF1\x1b[0m\x1b[38;2;255;107;0m Info\x1b[0m"},
      {Profile::kANSI256, "F1", " Info", "\x1b[7mF1\x1b[0m\x1b[38;5;202m Info\x1b[0m"},
      {Profile::kANSI16, "^b0", " Stop", "\x1b[7m^b0\x1b[0m\x1b[33m Stop\x1b[0m"},
      {Profile::kNone, "F1", " Info", "F1 Info"},
      // An empty action leaves the key alone.
      {Profile::kANSI256, "q", "", "\x1b[7mq\x1b[0m"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(RenderFKeyEntry(c.key, c.action, c.profile), c.want) << c.key << c.action;
}

TEST(Styles, ChipUsesTheProcessProfile) {
  termstyle::SetProfile(Profile::kANSI256);
  EXPECT_EQ(RenderFKeyEntry("F9", " Help"), "\x1b[7mF9\x1b[0m\x1b[38;5;202m Help\x1b[0m");
  // Width counts the columns on screen, not the bytes: two for F9 and five for the action with its
  // leading space, nothing for the escapes.
  EXPECT_EQ(termstyle::Width(RenderFKeyEntry("F9", " Help")), 7);
}

TEST(Styles, ScreenStyles) {
  EXPECT_EQ(Title.Render("T", Profile::kANSI256), "\x1b[1;38;5;202mT\x1b[0m");
  EXPECT_EQ(Key.Render("F1", Profile::kANSI256), "\x1b[1;38;5;202mF1\x1b[0m");
  EXPECT_EQ(Dim.Render("d", Profile::kANSI256), "\x1b[2md\x1b[0m");
  EXPECT_EQ(Live.Render("● LIVE", Profile::kTrueColor), "\x1b[1;38;2;0;255;136m● LIVE\x1b[0m");
  EXPECT_EQ(Heading.Render("Tips", Profile::kANSI256), "\x1b[1;4mTips\x1b[0m");
  EXPECT_EQ(AccentColor, "#FF6B00");
}

}  // namespace
}  // namespace orvane::styles
