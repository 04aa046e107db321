/*
 * Turns a style value into terminal escape codes in two stages: Sequence joins the codes for
 * attributes and colours with semicolons, and Render puts the result between ESC [ and m in front
 * of each non-empty line. The setters change and return a copy, so a base style can be shared and
 * varied without being altered. Colour depth matters only in appendColor, which picks the
 * parameter form for the profile.
 */
#include <string>

#include "termstyle/termstyle.h"

namespace orvane::termstyle {
namespace {

constexpr std::string_view kReset = "\x1b[0m";

void appendParam(std::string& out, std::string_view p) {
  if (!out.empty()) out += ';';
  out += p;
}

void appendColor(std::string& out, Color c, Profile p, bool background) {
  switch (p) {
    case Profile::kNone:
      return;
    case Profile::kTrueColor:
      appendParam(out, std::string(background ? "48;2;" : "38;2;") + std::to_string(c.R) + ";" +
                           std::to_string(c.G) + ";" + std::to_string(c.B));
      return;
    case Profile::kANSI256:
      appendParam(out, std::string(background ? "48;5;" : "38;5;") + std::to_string(ToANSI256(c)));
      return;
    case Profile::kANSI16: {
      int i = ToANSI16(c);
      // The 16 colours sit in two code ranges each: 30-37 and 90-97 for text, 40-47 and 100-107
      // for background. Index 9 as a background takes base 100 plus 9 % 8 = 1, giving 101.
      int base = i < 8 ? (background ? 40 : 30) : (background ? 100 : 90);
      appendParam(out, std::to_string(base + i % 8));
      return;
    }
  }
}

}  // namespace

Style Style::Foreground(Color c) const { Style s = *this; s.Fg = c; return s; }
Style Style::Background(Color c) const { Style s = *this; s.Bg = c; return s; }
Style Style::Bold(bool on) const { Style s = *this; s.IsBold = on; return s; }
Style Style::Faint(bool on) const { Style s = *this; s.IsFaint = on; return s; }
Style Style::Italic(bool on) const { Style s = *this; s.IsItalic = on; return s; }
Style Style::Underline(bool on) const { Style s = *this; s.IsUnderline = on; return s; }
Style Style::Reverse(bool on) const { Style s = *this; s.IsReverse = on; return s; }

std::string Style::Sequence(Profile p) const {
  // Without colour support nothing is styled at all (the NO_COLOR convention
  // also covers attributes, and a dumb terminal would print them literally).
  if (p == Profile::kNone) return "";
  std::string out;
  if (IsBold) appendParam(out, "1");
  if (IsFaint) appendParam(out, "2");
  if (IsItalic) appendParam(out, "3");
  if (IsUnderline) appendParam(out, "4");
  if (IsReverse) appendParam(out, "7");
  if (Fg) appendColor(out, *Fg, p, false);
  if (Bg) appendColor(out, *Bg, p, true);
  return out;
}

std::string Style::Render(std::string_view s, Profile p) const {
  std::string seq = Sequence(p);
  // Returning early matters: ESC [ m without parameters is itself a reset and would end styling
  // already in effect.
  if (seq.empty()) return std::string(s);
  std::string open = "\x1b[" + seq + "m";
  std::string out;
  size_t start = 0;
  while (true) {
    size_t nl = s.find('\n', start);
    std::string_view line = s.substr(start, nl == std::string_view::npos ? s.npos : nl - start);
    if (!line.empty()) {
      out += open;
      out += line;
      out += kReset;
    }
    // Tested after the piece is written, so text behind the last newline is styled too.
    if (nl == std::string_view::npos) break;
    out += '\n';
    start = nl + 1;
  }
  return out;
}

}  // namespace orvane::termstyle
