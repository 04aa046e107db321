// Terminal styling: colours, text attributes, rendering a string with them,
// and measuring what a string occupies on screen.
//
// Colours are written as 24-bit "#RRGGBB" and reduced when rendered to what
// the terminal can show (the colour profile). The profile follows the common
// convention of terminal programs: NO_COLOR (non-empty), TERM=dumb, an empty
// TERM or output that is not a terminal give no styling at all; COLORTERM
// "truecolor"/"24bit" gives 24-bit colour; a TERM containing "256color" (or
// COLORTERM "yes"/"true") gives the xterm 256-colour palette; any other TERM
// gives the 16 ANSI colours.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "errors/errors.h"

namespace orvane::termstyle {

enum class Profile { kNone, kANSI16, kANSI256, kTrueColor };

struct Color {
  uint8_t R = 0, G = 0, B = 0;
  bool operator==(const Color&) const = default;
};

// Parses "#RRGGBB" (also "RRGGBB" and the short "#RGB"); other input is an error.
errors::Result<Color> ParseHex(std::string_view hex);
// For colour constants in code: a malformed literal is a programming error and
// yields black rather than failing at start-up.
Color Hex(std::string_view hex);

// The nearest entry of the xterm 256-colour palette (16..255: the colour cube
// and the grey ramp, which are the same on every terminal).
int ToANSI256(Color c);
// The nearest of the 16 ANSI colours (0..15, xterm's default values).
int ToANSI16(Color c);

// Decides the profile from an environment lookup and whether the output is a
// terminal. env returns "" for unset variables.
Profile DetectProfile(const std::function<std::string(const char*)>& env, bool is_tty);
// DetectProfile for the process environment and the given file descriptor.
Profile DetectProfileFor(int fd);

// The process-wide profile used by Style::Render without an explicit profile.
// Detected from standard output on first use unless set before.
Profile CurrentProfile();
void SetProfile(Profile p);

// A set of attributes. Built by chaining: Style().Bold().Foreground(Hex("#FF6B00")).
struct Style {
  std::optional<Color> Fg, Bg;
  bool IsBold = false, IsFaint = false, IsItalic = false, IsUnderline = false,
       IsReverse = false;

  Style Foreground(Color c) const;
  Style Background(Color c) const;
  Style Bold(bool on = true) const;
  Style Faint(bool on = true) const;
  Style Italic(bool on = true) const;
  Style Underline(bool on = true) const;
  Style Reverse(bool on = true) const;

  // The SGR parameters of this style in profile p ("1;38;5;202"); "" when the
  // style shows nothing there.
  std::string Sequence(Profile p) const;
  // Each line of s wrapped in this style's SGR sequence and a reset, so that a
  // style never runs across a line break; empty lines stay empty.
  std::string Render(std::string_view s, Profile p) const;
  std::string Render(std::string_view s) const { return Render(s, CurrentProfile()); }
};

// Display width in terminal cells: escape sequences and control characters
// count zero, combining marks and zero-width characters zero, East Asian wide
// characters and emoji two, everything else one. Invalid UTF-8 bytes count one
// (terminals show a replacement character).
int Width(std::string_view s);
// Width of one code point (without escape-sequence handling).
int RuneWidth(char32_t r);
// The longest prefix of s that fits in cells, keeping every escape sequence
// (so styles opened before the cut are still closed by what follows).
std::string Truncate(std::string_view s, int cells);
// s followed by spaces up to the display width w (s unchanged when wider).
std::string PadRight(std::string_view s, int w);
// The longest prefix of s of at most n bytes that does not split a UTF-8 character.
std::string CutBytes(std::string_view s, size_t n);
// Text from outside (peers, servers) made safe to print: control characters
// (C0, DEL and C1, so also every escape sequence's introducer) and invalid
// UTF-8 bytes are removed, so the text cannot move the cursor or restyle the
// terminal.
std::string StripControl(std::string_view s);

}  // namespace orvane::termstyle
