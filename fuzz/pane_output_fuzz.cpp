// A pane's output on the server's screen (the real libvterm under it), as it
// comes: in pieces of any size, the size of the screen changing now and then.
// It must not crash; what the filter passes to libvterm must be within
// libvterm's limits and in whole sequences; and the screen drawn by RenderGrid
// and read back by a fresh screen must be the same screen. The first two bytes
// seed the pieces and the sizes; the rest is the output.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>

#include "internal/serve/input_filter.h"
#include "internal/serve/screen.h"

namespace {

using orvane::serve::Cell;
using orvane::serve::CellStyle;
using orvane::serve::Grid;
using orvane::serve::InputFilter;

// Checks each write of the filter on its own, with none of the filter's
// code: text is whole, well-formed UTF-8 without C1 controls; a control
// sequence begins and ends in it, has at most kMaxArgs parameters of at most
// kMaxValue, and no strings (OSC, DCS, SOS, PM, APC).
void checkWrite(std::string_view w) {
  for (size_t i = 0; i < w.size(); ++i) {
    const auto b = static_cast<unsigned char>(w[i]);
    if (b >= 0x80) {
      // Well-formed UTF-8, whole, and no C1 control (U+0080..U+009F).
      const int len = b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : b >= 0xc0 ? 2 : 0;
      if (len == 0 || b > 0xf4 || i + static_cast<size_t>(len) > w.size()) std::abort();
      uint32_t cp = b & (0x7f >> len);
      for (int k = 1; k < len; ++k) {
        const auto d = static_cast<unsigned char>(w[i + static_cast<size_t>(k)]);
        if ((d & 0xc0) != 0x80) std::abort();
        cp = cp << 6 | (d & 0x3f);
      }
      const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
      if (cp < least[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff) || cp <= 0x9f) std::abort();
      i += static_cast<size_t>(len) - 1;
      continue;
    }
    if (b != 0x1b) continue;
    if (++i == w.size()) std::abort();  // a sequence cut at the end
    const char kind = w[i];
    if (kind == ']' || kind == 'P' || kind == 'X' || kind == '^' || kind == '_') std::abort();
    if (kind != '[') {
      int intermediates = 0;
      for (; i < w.size() && w[i] >= 0x20 && w[i] <= 0x2f; ++i) ++intermediates;
      if (intermediates > InputFilter::kMaxIntermediates || i == w.size() || w[i] < 0x30 || w[i] > 0x7e)
        std::abort();
      // libvterm begins a CSI, OSC or DCS there even after intermediates.
      if (w[i] == '[' || w[i] == ']' || w[i] == 'P') std::abort();
      continue;
    }
    int args = 1;
    uint32_t value = 0;
    for (++i;; ++i) {
      if (i == w.size()) std::abort();
      const auto c = static_cast<unsigned char>(w[i]);
      if (c >= 0x40 && c <= 0x7e) break;
      if (c < 0x20 || c > 0x3f) std::abort();
      if (c == ';' || c == ':') ++args;
      value = c >= '0' && c <= '9' ? value * 10 + (c - '0') : 0;
      if (value > InputFilter::kMaxValue) std::abort();
    }
    if (args > InputFilter::kMaxArgs) std::abort();
  }
}

// The same screen to the eye: the text, width and style of every cell, and
// the cursor. An erased cell and a written blank look the same, and so do
// blanks that differ only in what a blank does not show (RenderGrid leaves
// such blanks out at the end of a row).
std::string shown(const Cell& c) { return c.text.empty() ? std::string(" ") : c.text; }

CellStyle visible(const Cell& c) {
  CellStyle s = c.style;
  if (shown(c) == " " && !s.reverse) {
    s.bold = s.italic = s.blink = s.dim = s.conceal = false;
    s.fg = {};
  }
  return s;
}

bool sameScreen(const Grid& a, const Grid& b) {
  if (a.columns != b.columns || a.rows != b.rows || a.cells.size() != b.cells.size()) return false;
  if (a.cursor_row != b.cursor_row || a.cursor_col != b.cursor_col || a.cursor_visible != b.cursor_visible)
    return false;
  for (size_t i = 0; i < a.cells.size(); ++i) {
    const Cell &x = a.cells[i], &y = b.cells[i];
    if (shown(x) != shown(y) || x.width != y.width) return false;
    // The right half of a wide character is never drawn on its own; its
    // style is what the cell held before (as in libvterm's own screen).
    const bool rightHalf = i % static_cast<size_t>(a.columns) > 0 && a.cells[i - 1].width == 2;
    if (!rightHalf && !(visible(x) == visible(y))) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  std::minstd_rand rng(static_cast<uint32_t>(data[0] | data[1] << 8) + 1);
  std::string_view in(reinterpret_cast<const char*>(data) + 2, size - 2);
  orvane::serve::Screen screen(1 + static_cast<int>(rng() % 60), 1 + static_cast<int>(rng() % 30));
  InputFilter check(checkWrite);
  for (size_t i = 0; i < in.size();) {
    const size_t n = 1 + rng() % (size_t{1} << (rng() % 9));
    const std::string_view piece = in.substr(i, n);
    screen.Feed(piece);
    check.Feed(piece);
    if (rng() % 8 == 0) screen.Resize(static_cast<int>(rng() % 90), static_cast<int>(rng() % 45));
    i += n;
  }
  const Grid g = screen.Snapshot();
  orvane::serve::Screen again(g.columns, g.rows);
  again.Feed(orvane::serve::RenderGrid(g));
  const Grid redrawn = again.Snapshot();
  if (!sameScreen(g, redrawn)) std::abort();
  return 0;
}
