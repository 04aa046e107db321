/*
 * Feeds raw terminal bytes to KeyParser and compares the key names that come back. Complete input
 * must give its keys from Feed at once and leave nothing pending. A cut-off escape sequence or
 * UTF-8 character is held until a later Feed completes it or Flush settles it.
 */
#include "termui/keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane::termui {
namespace {

using Keys = std::vector<std::string>;

TEST(TermuiKeys, Table) {
  struct Case {
    std::string bytes;
    Keys keys;
  } cases[] = {
      {"q", {"q"}},
      {"jk", {"j", "k"}},
      {" ", {" "}},
      {"\r", {"enter"}},
      {"\t", {"tab"}},
      {"\x7f", {"backspace"}},
      {"\x03", {"ctrl+c"}},
      {"\x01\x1a", {"ctrl+a", "ctrl+z"}},
      {"\x08", {"ctrl+h"}},
      {"\x1b[A\x1b[B\x1b[C\x1b[D", {"up", "down", "right", "left"}},
      {"\x1bOA\x1bOB", {"up", "down"}},  // application cursor mode
      {"\x1b[H\x1b[F\x1b[1~\x1b[4~", {"home", "end", "home", "end"}},
      {"\x1b[2~\x1b[3~\x1b[5~\x1b[6~", {"insert", "delete", "pgup", "pgdown"}},
      {"\x1b[Z", {"shift+tab"}},
      // F1-F4: SS3 (xterm, tmux) and CSI ~ (vt220/rxvt) and the Linux console.
      {"\x1bOP\x1bOQ\x1bOR\x1bOS", {"f1", "f2", "f3", "f4"}},
      {"\x1b[11~\x1b[12~\x1b[13~\x1b[14~", {"f1", "f2", "f3", "f4"}},
      {"\x1b[[A\x1b[[E", {"f1", "f5"}},
      {"\x1b[15~\x1b[17~\x1b[18~\x1b[19~", {"f5", "f6", "f7", "f8"}},
      {"\x1b[20~\x1b[21~\x1b[23~\x1b[24~", {"f9", "f10", "f11", "f12"}},
      {"\x1b[1;5A\x1b[1;2B\x1b[1;3C", {"ctrl+up", "shift+down", "alt+right"}},
      {"\x1b[1;2P\x1b[15;5~", {"shift+f1", "ctrl+f5"}},
      {"\x1bx", {"alt+x"}},
      {"\x1b\x7f", {"alt+backspace"}},
      {"\x1b\x1b[A", {"esc", "up"}},
      {"\xc3\xa9", {"\xc3\xa9"}},                 // é
      {"\xe6\x97\xa5\xf0\x9f\x94\xb4", {"\xe6\x97\xa5", "\xf0\x9f\x94\xb4"}},
      {"\x1b[?1;2c", {}},                         // a device reply, not a key
      {"\x1b[200~", {}},                          // unknown: dropped whole
      {"a\x1b[99Xb", {"a", "b"}},
      {"\xff" "a", {"a"}},                        // stray byte dropped
  };
  for (const auto& c : cases) {
    // A new parser for each row, so bytes held back by one case cannot change the next.
    KeyParser p;
    Keys got = p.Feed(c.bytes);
    EXPECT_EQ(got, c.keys) << testing::PrintToString(c.bytes);
    EXPECT_FALSE(p.Pending()) << testing::PrintToString(c.bytes);
  }
}

TEST(TermuiKeys, SequencesSplitAcrossReads) {
  KeyParser p;
  // A lone ESC may be the key itself or the start of a sequence, so Feed gives nothing yet and
  // Pending tells the caller to wait.
  EXPECT_EQ(p.Feed("\x1b"), Keys{});
  EXPECT_TRUE(p.Pending());
  EXPECT_EQ(p.Feed("["), Keys{});
  EXPECT_EQ(p.Feed("2"), Keys{});
  // The ESC, "[" and "2" kept from three calls join "1~" to make ESC[21~, which is f10; the x
  // after it is a key of its own.
  EXPECT_EQ(p.Feed("1~x"), (Keys{"f10", "x"}));
  EXPECT_EQ(p.Feed("\xe6\x97"), Keys{});
  EXPECT_EQ(p.Feed("\xa5"), Keys{"\xe6\x97\xa5"});
  EXPECT_FALSE(p.Pending());
}

TEST(TermuiKeys, FlushAfterTimeout) {
  struct Case {
    std::string bytes;
    Keys keys;
  } cases[] = {
      {"\x1b", {"esc"}},
      {"\x1b[", {"alt+["}},
      {"\x1bO", {"alt+O"}},
      {"\xe6\x97", {}},  // half a character is dropped
  };
  for (const auto& c : cases) {
    KeyParser p;
    EXPECT_EQ(p.Feed(c.bytes), Keys{}) << testing::PrintToString(c.bytes);
    EXPECT_TRUE(p.Pending());
    // Flush decides what no further input will settle: ESC and "[" become alt+[, while two bytes
    // of a three-byte character give no key.
    EXPECT_EQ(p.Flush(), c.keys) << testing::PrintToString(c.bytes);
    EXPECT_FALSE(p.Pending());
  }
}

}  // namespace
}  // namespace orvane::termui
