// A pane's current screen, kept in a terminal emulator (libvterm) fed with
// the pane's output and sizes, so a viewer who joins late sees the screen as
// it is now. The renderer is a plain function of a grid of cells, so it can be
// tested on hand-made grids without an emulator.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct VTermState;  // libvterm's

namespace orvane::serve {

struct Color {
  enum Kind : uint8_t { kDefault, kIndexed, kRGB };
  Kind kind = kDefault;
  uint8_t index = 0;  // kIndexed: 0..255
  uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Color&) const = default;
};

struct CellStyle {
  bool bold = false;
  uint8_t underline = 0;  // 0 none, 1 single, 2 double, 3 curly
  bool italic = false;
  bool blink = false;
  bool reverse = false;
  bool strike = false;
  Color fg, bg;
  // Kept beside libvterm, which reads past them (see InputFilter).
  bool dim = false;
  bool conceal = false;  // the text is not shown
  bool overline = false;
  bool operator==(const CellStyle&) const = default;
};

struct Cell {
  std::string text;  // UTF-8; empty for the right half of a wide character
  int width = 1;     // 1, or 2 for a wide character
  CellStyle style;
};

struct Grid {
  int columns = 0;
  int rows = 0;
  std::vector<Cell> cells;  // rows * columns, row by row
  int cursor_row = 0;
  int cursor_col = 0;
  bool cursor_visible = true;
};

// Bytes that, written to a freshly reset terminal of the grid's size, draw the
// grid: each row placed by absolute cursor position, SGR changes only where
// the style changes, trailing default blanks left out, then the cursor.
std::string RenderGrid(const Grid& grid);
// Appends the code point as UTF-8; one that is not a character becomes U+FFFD.
void AppendUTF8(std::string& out, uint32_t codepoint);
// The grid as plain text: rows joined with "\n", each without its trailing
// blanks, and without trailing empty rows. Concealed text is not there.
std::string GridText(const Grid& grid);
// A few lines of the grid's plain text for a glance at it: the last
// max_lines rows with text up to the cursor's (what a program wrote last is
// above its cursor; below it a tmux client draws its status line), or of the
// whole grid when none is there; each cut to max_line_bytes on a character
// boundary.
std::string GridPreview(const Grid& grid, int max_lines, size_t max_line_bytes);

// The emulator. Not thread-safe: owned by the server's event loop.
class Screen {
 public:
  Screen(int columns, int rows);
  ~Screen();
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  // Any bytes, in pieces cut anywhere: what libvterm cannot take is brought
  // within its limits first (see input_filter.h).
  void Feed(std::string_view bytes);
  // Sizes below 1 or above kMaxSide are clamped.
  void Resize(int columns, int rows);
  int Columns() const { return columns_; }
  int Rows() const { return rows_; }
  Grid Snapshot() const;

  static constexpr int kMaxSide = 512;

  struct Impl;  // the emulator's handles, opaque outside screen.cpp

 private:
  std::unique_ptr<Impl> impl_;
  int columns_;
  int rows_;
};

// What the screen is fed after a resize: the margins reset to the new size,
// the cursor where it was. Exposed so that a test's reference emulator gets
// the same treatment.
std::string MarginsResetAfterResize(::VTermState* state);

}  // namespace orvane::serve
