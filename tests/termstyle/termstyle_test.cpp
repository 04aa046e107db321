/*
 * Pins the terminal text helpers to exact results: how wide a string is, where it is cut or
 * padded, what is stripped from it, and which escape bytes a style produces. Width, Truncate and
 * PadRight count terminal cells, while CutBytes counts bytes, so the same text can give different
 * limits. Colours go from hex through the palette mapping into Render, whose expected codes follow
 * from the palette numbers tested before it. Most render checks pass their profile explicitly; the
 * last test sets the process-wide one instead.
 */
#include "termstyle/termstyle.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace orvane::termstyle {
namespace {

// Widths are cells, not bytes or code points: "日本" is six bytes and two code points but four
// cells, and the row of four symbols is 7 because of its three spaces.
TEST(TermstyleWidth, Table) {
  struct Case {
    std::string text;
    int width;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"日本", 4},                     // CJK: two cells each
      {"한글", 4},                     // Hangul syllables
      {"\xef\xbd\xb1", 1},             // halfwidth katakana stays narrow
      {"e\xcc\x81", 1},                // e + combining acute
      {"\xf0\x9f\x94\xb4", 2},         // red circle emoji
      {"\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd", 2},  // thumbs up + skin tone modifier
      {"\xe2\x9c\x85", 2},             // check mark button (emoji presentation)
      {"\xe2\x96\xb8 \xe2\x96\x88 \xe2\x97\x8f \xe2\x94\x82", 7},  // ▸ █ ● │ are narrow
      {"\x1b[1;38;5;202mHi\x1b[0m", 2},
      {"\x1b]8;;http://x\x07link\x1b]8;;\x1b\\", 4},  // OSC 8 hyperlink
      {"a\tb\r\n", 2},                // control characters take no cell
      {"\xff", 1},                    // invalid byte: shown as a replacement
      {"x\x1b", 1},                   // lone ESC at the end
  };
  for (const auto& c : cases) EXPECT_EQ(Width(c.text), c.width) << c.text;
}

TEST(TermstyleWidth, TruncateKeepsEscapes) {
  // Escapes take no cells, and the one after the cut is kept, so the reset still ends the bold.
  EXPECT_EQ(Truncate("\x1b[1mhello\x1b[0m", 3), "\x1b[1mhel\x1b[0m");
  // The second character would need cells 3 and 4, so it is dropped whole and the result is one
  // cell short of the limit.
  EXPECT_EQ(Truncate("日本語", 3), "日");
  EXPECT_EQ(Truncate("日本語", 4), "日本");
  EXPECT_EQ(Truncate("abc", 10), "abc");
  EXPECT_EQ(Truncate("abc", 0), "");
  // The combining accent has no width, so it stays with its e even though the limit is already
  // reached.
  EXPECT_EQ(Truncate("e\xcc\x81x", 1), "e\xcc\x81");
}

TEST(TermstyleWidth, PadAndCut) {
  // Two cells are taken, so two spaces fill up to 4. Text already wider than the limit, as in the
  // next case, is left uncut.
  EXPECT_EQ(PadRight("日", 4), "日  ");
  EXPECT_EQ(PadRight("abcdef", 3), "abcdef");
  EXPECT_EQ(PadRight("\x1b[1mab\x1b[0m", 3), "\x1b[1mab\x1b[0m ");
  EXPECT_EQ(CutBytes("abcdefghijklmnopqrst", 12), "abcdefghijkl");
  EXPECT_EQ(CutBytes("abcdefghijkl", 12), "abcdefghijkl");
  EXPECT_EQ(CutBytes("h\xc3\xa9llo", 2), "h");  // never splits é
  EXPECT_EQ(CutBytes("h\xc3\xa9llo", 3), "h\xc3\xa9");
}

TEST(TermstyleWidth, StripControlRemovesEveryWayToDriveTheTerminal) {
  // The literal is split after \x07 because a hex escape takes in every hex digit that follows,
  // and the c is one. Only the ESC byte goes; the "[31m" left behind is harmless plain text. The
  // pair \xc2\x9b is U+009B, the one-character form of ESC [.
  EXPECT_EQ(StripControl("a\x1b[31mb\x07" "c\r\nd\xc2\x9b" "e\x7f"), "a[31mbcde");
  EXPECT_EQ(StripControl("\x1b]0;title\x07ok"), "]0;titleok");
  EXPECT_EQ(StripControl("日本 \xe2\x96\xb8"), "日本 \xe2\x96\xb8");
  // \xc3 opens a two-byte sequence that y cannot complete, so it alone is dropped and the y
  // survives.
  EXPECT_EQ(StripControl("x\xff\xc3y"), "xy");  // invalid bytes dropped
}

TEST(TermstyleColor, ParseHex) {
  auto c = ParseHex("#FF6B00");
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, (Color{255, 107, 0}));
  EXPECT_EQ(*ParseHex("00ff88"), (Color{0, 255, 136}));
  EXPECT_EQ(*ParseHex("#fff"), (Color{255, 255, 255}));
  // Wrong lengths and wrong digits both fail; "red" has the length of the short form, but r is not
  // a hex digit.
  for (const char* bad : {"", "#", "#12345", "#GGGGGG", "#1234567", "red"})
    EXPECT_FALSE(ParseHex(bad)) << bad;
  // Hex gives black where ParseHex gives nothing, so a mistyped colour shows up as black rather
  // than as an error.
  EXPECT_EQ(Hex("nonsense"), (Color{0, 0, 0}));
}

// In the 256-colour palette the cube is 16 + 36r + 6g + b, with levels 0, 95, 135, 175, 215 and
// 255. #FF6B00 has red at level 5 and green 107 nearest to 95, level 1, giving 16 + 180 + 6 = 202.
// Greys start at 232 with value 8 and rise by 10, so #808080 (128) is 232 + 12 = 244.
TEST(TermstyleColor, NearestPaletteEntries) {
  struct Case {
    const char* hex;
    int ansi256;
    int ansi16;
  } cases[] = {
      {"#FF6B00", 202, 3},   // the accent orange: 256 has it, 16 only dark yellow
      {"#00FF88", 48, 6},
      {"#000000", 16, 0},
      {"#FFFFFF", 231, 15},
      {"#808080", 244, 8},   // a grey lands on the grey ramp
      {"#FF0000", 196, 9},
      {"#0000EE", 21, 4},
      {"#121212", 233, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToANSI256(Hex(c.hex)), c.ansi256) << c.hex;
    EXPECT_EQ(ToANSI16(Hex(c.hex)), c.ansi16) << c.hex;
  }
}

// The rows fix which setting wins. No tty, a dumb TERM or a non-empty NO_COLOR each turn colour
// off despite COLORTERM, while an empty NO_COLOR counts as not set. Under screen, truecolor is
// lowered to 256 colours unless TERM_PROGRAM says tmux.
TEST(TermstyleProfile, DetectionFromEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    bool tty;
    Profile want;
  } cases[] = {
      {{{"TERM", "xterm-256color"}}, true, Profile::kANSI256},
      {{{"TERM", "tmux-256color"}}, true, Profile::kANSI256},
      {{{"TERM", "xterm"}}, true, Profile::kANSI16},
      {{{"TERM", "screen"}}, true, Profile::kANSI16},
      {{{"TERM", "xterm-256color"}, {"COLORTERM", "truecolor"}}, true, Profile::kTrueColor},
      {{{"TERM", "xterm"}, {"COLORTERM", "24bit"}}, true, Profile::kTrueColor},
      {{{"TERM", "xterm"}, {"COLORTERM", "TrueColor"}}, true, Profile::kTrueColor},
      {{{"TERM", "screen"}, {"COLORTERM", "truecolor"}}, true, Profile::kANSI256},
      {{{"TERM", "screen"}, {"COLORTERM", "truecolor"}, {"TERM_PROGRAM", "tmux"}},
       true, Profile::kTrueColor},
      {{{"TERM", "xterm"}, {"COLORTERM", "yes"}}, true, Profile::kANSI256},
      {{{"TERM", "xterm-kitty"}}, true, Profile::kTrueColor},
      {{{"TERM", "xterm-256color"}, {"NO_COLOR", "1"}}, true, Profile::kNone},
      {{{"TERM", "xterm-256color"}, {"COLORTERM", "truecolor"}, {"NO_COLOR", "x"}},
       true, Profile::kNone},
      {{{"TERM", "xterm-256color"}, {"NO_COLOR", ""}}, true, Profile::kANSI256},
      {{{"TERM", "dumb"}, {"COLORTERM", "truecolor"}}, true, Profile::kNone},
      {{}, true, Profile::kNone},
      {{{"TERM", "xterm-256color"}, {"COLORTERM", "truecolor"}}, false, Profile::kNone},
  };
  for (const auto& c : cases) {
    // A missing variable reads as an empty string, and the process's real environment plays no
    // part.
    auto get = [&](const char* name) {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::string() : it->second;
    };
    std::string desc;
    for (auto& [k, v] : c.env) desc += k + "=" + v + " ";
    EXPECT_EQ(DetectProfile(get, c.tty), c.want) << desc << (c.tty ? "tty" : "no tty");
  }
}

TEST(TermstyleRender, EachProfile) {
  Style accent = Style().Bold().Foreground(Hex("#FF6B00"));
  EXPECT_EQ(accent.Render("Hi", Profile::kTrueColor), "\x1b[1;38;2;255;107;0mHi\x1b[0m");
  EXPECT_EQ(accent.Render("Hi", Profile::kANSI256), "\x1b[1;38;5;202mHi\x1b[0m");
  EXPECT_EQ(accent.Render("Hi", Profile::kANSI16), "\x1b[1;33mHi\x1b[0m");
  EXPECT_EQ(accent.Render("Hi", Profile::kNone), "Hi");

  Style all = Style().Bold().Faint().Italic().Underline().Reverse()
                  .Foreground(Hex("#FF0000")).Background(Hex("#FFFFFF"));
  // Attributes come first, then foreground, then background, in one sequence. Palette entries 8 to
  // 15 use the bright codes: red is 9, so 90 + 1 = 91, and white is 15, so 100 + 7 = 107 as a
  // background.
  EXPECT_EQ(all.Render("x", Profile::kANSI16), "\x1b[1;2;3;4;7;91;107mx\x1b[0m");
  EXPECT_EQ(all.Render("x", Profile::kANSI256), "\x1b[1;2;3;4;7;38;5;196;48;5;231mx\x1b[0m");
  EXPECT_EQ(all.Render("x", Profile::kTrueColor),
            "\x1b[1;2;3;4;7;38;2;255;0;0;48;2;255;255;255mx\x1b[0m");
  // Black is still a colour that was set, so its code 30 must appear.
  EXPECT_EQ(Style().Foreground(Hex("#000000")).Render("x", Profile::kANSI16), "\x1b[30mx\x1b[0m");
}

TEST(TermstyleRender, LinesAndEmptyText) {
  Style rev = Style().Reverse();
  EXPECT_EQ(rev.Render("F1", Profile::kANSI256), "\x1b[7mF1\x1b[0m");
  EXPECT_EQ(rev.Render("", Profile::kANSI256), "");
  // Each line is styled on its own so a style never spills past a line end.
  EXPECT_EQ(rev.Render("a\n\nb", Profile::kANSI16), "\x1b[7ma\x1b[0m\n\n\x1b[7mb\x1b[0m");
  // A style with nothing set adds no escapes, not even a reset.
  EXPECT_EQ(Style().Render("plain", Profile::kTrueColor), "plain");
  // Width of rendered text is the width of the text.
  EXPECT_EQ(Width(Style().Bold().Foreground(Hex("#00FF88")).Render("● LIVE", Profile::kTrueColor)), 6);
}

TEST(TermstyleRender, ProcessProfileCanBeSet) {
  // Render without a profile argument uses this process-wide setting, which the test leaves at
  // kNone for whatever runs after it.
  SetProfile(Profile::kANSI256);
  EXPECT_EQ(CurrentProfile(), Profile::kANSI256);
  EXPECT_EQ(Style().Faint().Render("d"), "\x1b[2md\x1b[0m");
  SetProfile(Profile::kNone);
  EXPECT_EQ(Style().Faint().Render("d"), "d");
}

}  // namespace
}  // namespace orvane::termstyle
