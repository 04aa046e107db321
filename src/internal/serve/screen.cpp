#include "internal/serve/screen.h"

#include <vterm.h>

#include <algorithm>

namespace orvane::serve {
namespace {

void appendUTF8(std::string& out, uint32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

void appendColor(std::string& out, const Color& c, bool fg) {
  switch (c.kind) {
    case Color::kDefault:
      return;
    case Color::kIndexed:
      if (c.index < 8) out += ";" + std::to_string((fg ? 30 : 40) + c.index);
      else if (c.index < 16) out += ";" + std::to_string((fg ? 90 : 100) + c.index - 8);
      else out += std::string(fg ? ";38;5;" : ";48;5;") + std::to_string(c.index);
      return;
    case Color::kRGB:
      out += std::string(fg ? ";38;2;" : ";48;2;") + std::to_string(c.r) + ";" + std::to_string(c.g) + ";" +
             std::to_string(c.b);
      return;
  }
}

// One complete SGR that sets exactly this style, starting from a reset.
std::string sgr(const CellStyle& s) {
  std::string out = "\x1b[0";
  if (s.bold) out += ";1";
  if (s.italic) out += ";3";
  if (s.underline == 1) out += ";4";
  if (s.underline == 2) out += ";21";
  if (s.underline == 3) out += ";4:3";
  if (s.blink) out += ";5";
  if (s.reverse) out += ";7";
  if (s.strike) out += ";9";
  appendColor(out, s.fg, true);
  appendColor(out, s.bg, false);
  return out + "m";
}

bool blank(const Cell& c) {
  const CellStyle& s = c.style;
  return (c.text.empty() || c.text == " ") && s.bg.kind == Color::kDefault && !s.reverse && !s.underline &&
         !s.strike;
}

// Columns of row r up to the last one that shows anything.
int usedColumns(const Grid& g, int r) {
  int n = g.columns;
  while (n > 0 && blank(g.cells[static_cast<size_t>(r) * g.columns + n - 1])) --n;
  return n;
}

Color fromVTerm(const VTermColor& c, bool fg) {
  if (fg ? VTERM_COLOR_IS_DEFAULT_FG(&c) : VTERM_COLOR_IS_DEFAULT_BG(&c)) return {};
  if (VTERM_COLOR_IS_INDEXED(&c)) return {.kind = Color::kIndexed, .index = c.indexed.idx};
  return {.kind = Color::kRGB, .r = c.rgb.red, .g = c.rgb.green, .b = c.rgb.blue};
}

}  // namespace

std::string RenderGrid(const Grid& g) {
  std::string out;
  if (g.columns <= 0 || g.rows <= 0 || g.cells.size() != static_cast<size_t>(g.columns) * g.rows) return out;
  const CellStyle plain;
  CellStyle current;
  for (int r = 0; r < g.rows; ++r) {
    const int used = usedColumns(g, r);
    if (used == 0) continue;
    out += "\x1b[" + std::to_string(r + 1) + ";1H";
    for (int c = 0; c < used; ++c) {
      const Cell& cell = g.cells[static_cast<size_t>(r) * g.columns + c];
      if (!(cell.style == current)) {
        out += sgr(cell.style);
        current = cell.style;
      }
      out += cell.text.empty() ? std::string(" ") : cell.text;
      if (cell.width == 2) ++c;  // the right half belongs to this character
    }
  }
  if (!(current == plain)) out += "\x1b[0m";
  out += "\x1b[" + std::to_string(std::clamp(g.cursor_row, 0, g.rows - 1) + 1) + ";" +
         std::to_string(std::clamp(g.cursor_col, 0, g.columns - 1) + 1) + "H";
  if (!g.cursor_visible) out += "\x1b[?25l";
  return out;
}

std::string GridText(const Grid& g) {
  std::string out;
  if (g.columns <= 0 || g.rows <= 0 || g.cells.size() != static_cast<size_t>(g.columns) * g.rows) return out;
  size_t keep = 0;  // out's length up to the last row with text
  for (int r = 0; r < g.rows; ++r) {
    if (r > 0) out += '\n';
    std::string line;
    for (int c = 0; c < g.columns; ++c) {
      const Cell& cell = g.cells[static_cast<size_t>(r) * g.columns + c];
      line += cell.text.empty() ? std::string(" ") : cell.text;
      if (cell.width == 2) ++c;
    }
    line.erase(line.find_last_not_of(' ') + 1);
    out += line;
    if (!line.empty()) keep = out.size();
  }
  out.resize(keep);
  return out;
}

struct Screen::Impl {
  VTerm* vt = nullptr;
  VTermScreen* screen = nullptr;
  bool cursor_visible = true;
};

namespace {

int setTermProp(VTermProp prop, VTermValue* val, void* user) {
  if (prop == VTERM_PROP_CURSORVISIBLE) static_cast<Screen::Impl*>(user)->cursor_visible = val->boolean;
  return 1;
}

// Answers the terminal would send back (device attributes and the like) have
// nowhere to go: the pane's own terminal already answered them.
void discardOutput(const char*, size_t, void*) {}

const VTermScreenCallbacks kCallbacks = {
    .damage = nullptr,
    .moverect = nullptr,
    .movecursor = nullptr,
    .settermprop = setTermProp,
    .bell = nullptr,
    .resize = nullptr,
    .sb_pushline = nullptr,
    .sb_popline = nullptr,
};

}  // namespace

Screen::Screen(int columns, int rows)
    : impl_(std::make_unique<Impl>()),
      columns_(std::clamp(columns, 1, kMaxSide)),
      rows_(std::clamp(rows, 1, kMaxSide)) {
  impl_->vt = vterm_new(rows_, columns_);
  vterm_set_utf8(impl_->vt, 1);
  vterm_output_set_callback(impl_->vt, discardOutput, nullptr);
  impl_->screen = vterm_obtain_screen(impl_->vt);
  vterm_screen_set_callbacks(impl_->screen, &kCallbacks, impl_.get());
  // tmux and full-screen programs draw on the alternate screen; viewers must
  // see that one while it is active.
  vterm_screen_enable_altscreen(impl_->screen, 1);
  vterm_screen_reset(impl_->screen, 1);
}

Screen::~Screen() {
  if (impl_ && impl_->vt) vterm_free(impl_->vt);
}

void Screen::Feed(std::string_view bytes) {
  if (!bytes.empty()) vterm_input_write(impl_->vt, bytes.data(), bytes.size());
}

void Screen::Resize(int columns, int rows) {
  columns = std::clamp(columns, 1, kMaxSide);
  rows = std::clamp(rows, 1, kMaxSide);
  if (columns == columns_ && rows == rows_) return;
  columns_ = columns;
  rows_ = rows;
  vterm_set_size(impl_->vt, rows_, columns_);
}

Grid Screen::Snapshot() const {
  Grid g;
  g.columns = columns_;
  g.rows = rows_;
  g.cells.resize(static_cast<size_t>(columns_) * rows_);
  for (int r = 0; r < rows_; ++r) {
    for (int c = 0; c < columns_; ++c) {
      VTermScreenCell vc{};
      Cell& cell = g.cells[static_cast<size_t>(r) * columns_ + c];
      if (!vterm_screen_get_cell(impl_->screen, VTermPos{.row = r, .col = c}, &vc)) continue;
      for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && vc.chars[i] != 0 && vc.chars[i] != 0xFFFFFFFFu; ++i)
        appendUTF8(cell.text, vc.chars[i]);
      cell.width = vc.width == 2 ? 2 : 1;
      cell.style = {.bold = vc.attrs.bold != 0,
                    .underline = static_cast<uint8_t>(vc.attrs.underline),
                    .italic = vc.attrs.italic != 0,
                    .blink = vc.attrs.blink != 0,
                    .reverse = vc.attrs.reverse != 0,
                    .strike = vc.attrs.strike != 0,
                    .fg = fromVTerm(vc.fg, true),
                    .bg = fromVTerm(vc.bg, false)};
    }
  }
  VTermPos pos{};
  vterm_state_get_cursorpos(vterm_obtain_state(impl_->vt), &pos);
  g.cursor_row = pos.row;
  g.cursor_col = pos.col;
  g.cursor_visible = impl_->cursor_visible;
  return g;
}

}  // namespace orvane::serve
