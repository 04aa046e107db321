#include "internal/serve/screen.h"

#include <vterm.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "internal/serve/input_filter.h"
#include "termstyle/termstyle.h"

namespace orvane::serve {
namespace {

// Adds one attribute of n parameters to an SGR under way, in a new SGR
// when the one under way would hold more than libvterm takes.
void appendAttr(std::string& out, int& args, std::string_view attr, int n) {
  if (args + n > InputFilter::kMaxArgs) {
    out += "m\x1b[";
    args = 0;
  }
  if (args > 0) out += ';';
  out += attr;
  args += n;
}

void appendColor(std::string& out, int& args, const Color& c, bool fg) {
  switch (c.kind) {
    case Color::kDefault:
      return;
    case Color::kIndexed:
      if (c.index < 8) appendAttr(out, args, std::to_string((fg ? 30 : 40) + c.index), 1);
      else if (c.index < 16) appendAttr(out, args, std::to_string((fg ? 90 : 100) + c.index - 8), 1);
      else appendAttr(out, args, std::string(fg ? "38;5;" : "48;5;") + std::to_string(c.index), 3);
      return;
    case Color::kRGB:
      appendAttr(out, args,
                 std::string(fg ? "38;2;" : "48;2;") + std::to_string(c.r) + ";" + std::to_string(c.g) + ";" +
                     std::to_string(c.b),
                 5);
      return;
  }
}

// SGRs that set exactly this style, starting from a reset: one, or two for a
// style of more parameters than the emulator takes in one sequence.
std::string sgr(const CellStyle& s) {
  std::string out = "\x1b[0";
  int args = 1;
  if (s.bold) appendAttr(out, args, "1", 1);
  if (s.dim) appendAttr(out, args, "2", 1);
  if (s.italic) appendAttr(out, args, "3", 1);
  if (s.underline == 1) appendAttr(out, args, "4", 1);
  if (s.underline == 2) appendAttr(out, args, "21", 1);
  if (s.underline == 3) appendAttr(out, args, "4:3", 2);
  if (s.blink) appendAttr(out, args, "5", 1);
  if (s.reverse) appendAttr(out, args, "7", 1);
  if (s.conceal) appendAttr(out, args, "8", 1);
  if (s.strike) appendAttr(out, args, "9", 1);
  if (s.overline) appendAttr(out, args, "53", 1);
  appendColor(out, args, s.fg, true);
  appendColor(out, args, s.bg, false);
  return out + "m";
}

bool blank(const Cell& c) {
  const CellStyle& s = c.style;
  return (c.text.empty() || c.text == " ") && s.bg.kind == Color::kDefault && !s.reverse && !s.underline &&
         !s.strike && !s.overline;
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

void AppendUTF8(std::string& out, uint32_t cp) {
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

namespace {

bool validGrid(const Grid& g) {
  return g.columns > 0 && g.rows > 0 && g.cells.size() == static_cast<size_t>(g.columns) * g.rows;
}

// Row r as text, without its trailing blanks.
std::string rowText(const Grid& g, int r) {
  std::string line;
  for (int c = 0; c < g.columns; ++c) {
    const Cell& cell = g.cells[static_cast<size_t>(r) * g.columns + c];
    line += cell.text.empty() || cell.style.conceal ? std::string(cell.width == 2 ? "  " : " ") : cell.text;
    if (cell.width == 2) ++c;
  }
  line.erase(line.find_last_not_of(' ') + 1);
  return line;
}

}  // namespace

std::string GridText(const Grid& g) {
  std::string out;
  if (!validGrid(g)) return out;
  size_t keep = 0;  // out's length up to the last row with text
  for (int r = 0; r < g.rows; ++r) {
    if (r > 0) out += '\n';
    const std::string line = rowText(g, r);
    out += line;
    if (!line.empty()) keep = out.size();
  }
  out.resize(keep);
  return out;
}

std::string GridPreview(const Grid& g, int max_lines, size_t max_line_bytes) {
  if (!validGrid(g) || max_lines <= 0) return "";
  auto lines = [&](int last_row) {
    std::vector<std::string> out;
    for (int r = last_row; r >= 0 && static_cast<int>(out.size()) < max_lines; --r) {
      std::string line = rowText(g, r);
      if (line.find_first_not_of(' ') != std::string::npos)
        out.push_back(termstyle::CutBytes(line, max_line_bytes));
    }
    return out;
  };
  std::vector<std::string> rows = lines(std::clamp(g.cursor_row, 0, g.rows - 1));
  if (rows.empty()) rows = lines(g.rows - 1);
  std::string out;
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) out += (out.empty() ? "" : "\n") + *it;
  return out;
}

// The emulator is libvterm's state layer (the parser, cursor, modes and pens)
// over a grid of our own. libvterm's own screen layer moves every cell of the
// screen for each line scrolled, which was most of the server's processor
// time on a busy pane; here a scroll of whole lines rotates rows.
namespace {

struct StoredCell {
  // As libvterm hands them over: 0 ends the list, 0xFFFFFFFF marks the right
  // half of a wide character.
  std::array<uint32_t, VTERM_MAX_CHARS_PER_CELL> chars{};
  CellStyle style;
  bool isProtected = false;
  // The columns the character takes, when not one. (Fields that default to
  // zero: a blank of a non-zero field made g++ store it and read the cell
  // back on every cell that erasing fills, a stall that cost 40%.)
  bool wide = false;
  bool noWidth = false;
};

using Row = std::vector<StoredCell>;
using Buffer = std::vector<Row>;

constexpr uint32_t kWideRightHalf = 0xFFFFFFFFu;

// The style of a cell erased with this pen.
CellStyle erasing(CellStyle pen) {
  pen.dim = pen.conceal = pen.overline = false;
  return pen;
}

}  // namespace

struct Screen::Impl {
  VTerm* vt = nullptr;
  InputFilter input{[this](std::string_view bytes) { vterm_input_write(vt, bytes.data(), bytes.size()); },
                    {.repeat = [this](int count) { repeatLast(count); },
                     .restored = [this] { restored(); },
                     .saved = [this] { saved = pen; },
                     .attributes = [this](const std::vector<uint32_t>& codes) { unkeptAttributes(codes); }}};
  VTermState* state = nullptr;
  int rows = 0, columns = 0;
  Buffer primary, alternate;
  bool onAlternate = false;
  CellStyle pen;
  // The pen as DECSC saved it, for what libvterm does not restore.
  CellStyle saved;
  // The last character put (0 before any), which REP repeats.
  std::array<uint32_t, VTERM_MAX_CHARS_PER_CELL> last{};
  bool cursorVisible = true;
  bool reverseScreen = false;

  Buffer& active() { return onAlternate ? alternate : primary; }
  const Buffer& active() const { return onAlternate ? alternate : primary; }
  StoredCell* cell(int row, int col) {
    if (row < 0 || row >= rows || col < 0 || col >= columns) return nullptr;
    return &active()[static_cast<size_t>(row)][static_cast<size_t>(col)];
  }
  // REP as xterm does it: the last character again, count times (more
  // than fill the screen change nothing more).
  void repeatLast(int count) {
    if (last[0] == 0) return;
    std::string glyph, text;
    for (uint32_t ch : last) {
      if (ch == 0) break;
      AppendUTF8(glyph, ch);
    }
    for (int i = std::min(count, rows * columns); i > 0; --i) text += glyph;
    vterm_input_write(vt, text.data(), text.size());
  }
  // The attributes libvterm does not keep: each reset of its pen (SGR 0, a
  // restore, RIS) sets its font, so they are cleared there, and normal
  // intensity (SGR 22) clears its bold and the faint; an SGR that sets them
  // comes here after libvterm read it (SGR 0 among them included).
  void unkeptAttributes(const std::vector<uint32_t>& codes) {
    for (uint32_t code : codes) {
      switch (code) {
        case 0: pen.dim = pen.conceal = pen.overline = false; break;
        case 2: pen.dim = true; break;
        case 22: pen.dim = false; break;
        case 8: pen.conceal = true; break;
        case 28: pen.conceal = false; break;
        case 53: pen.overline = true; break;
        case 55: pen.overline = false; break;
        default: break;
      }
    }
  }
  void restored() {
    pen.dim = saved.dim;
    pen.conceal = saved.conceal;
    pen.overline = saved.overline;
    cursorOnScreen();
  }
  // A cursor saved on a larger screen is restored where it was: moved to the
  // nearest cell of this one (in origin mode the move lands inside the
  // scroll region, which is always on the screen).
  void cursorOnScreen() {
    VTermPos pos{};
    vterm_state_get_cursorpos(state, &pos);
    if (pos.row < rows && pos.col < columns) return;
    const std::string move = "\x1b[" + std::to_string(std::min(pos.row, rows - 1) + 1) + ";" +
                             std::to_string(std::min(pos.col, columns - 1) + 1) + "H";
    vterm_input_write(vt, move.data(), move.size());
  }
  // Erased cells take the current pen, as libvterm's own screen does, but
  // for the attributes it does not know, which the viewers' terminals do not
  // give an erased cell either.
  void eraseCells(Row& row, int from, int to, bool selective) {
    from = std::max(from, 0);
    to = std::min(to, columns);
    if (from >= to) return;
    const StoredCell blank{.style = erasing(pen)};
    const auto first = row.begin() + from, last = row.begin() + to;
    if (!selective) std::fill(first, last, blank);
    else std::replace_if(first, last, [](const StoredCell& c) { return !c.isProtected; }, blank);
  }
};

namespace {

Screen::Impl& impl(void* user) { return *static_cast<Screen::Impl*>(user); }

Buffer blankBuffer(int rows, int columns, const CellStyle& pen = {}) {
  return Buffer(static_cast<size_t>(rows), Row(static_cast<size_t>(columns), StoredCell{.style = erasing(pen)}));
}

int putGlyph(VTermGlyphInfo* info, VTermPos pos, void* user) {
  Screen::Impl& s = impl(user);
  StoredCell* sc = s.cell(pos.row, pos.col);
  if (!sc) return 0;
  // Stored twice as it goes: copying the cell afterwards reads back what was
  // just written, which the processor cannot forward (a quarter of the
  // callback's time).
  size_t i = 0;
  for (; i < sc->chars.size() && info->chars[i]; ++i) sc->chars[i] = s.last[i] = info->chars[i];
  if (i < sc->chars.size()) sc->chars[i] = s.last[i] = 0;
  sc->style = s.pen;
  sc->isProtected = info->protected_cell;
  sc->wide = info->width == 2;
  sc->noWidth = info->width <= 0;
  for (int c = 1; c < info->width; ++c)
    if (StoredCell* right = s.cell(pos.row, pos.col + c)) right->chars[0] = kWideRightHalf;
  return 1;
}

int moveCursor(VTermPos, VTermPos, int, void*) { return 1; }

// Whole lines scrolled (the common case: output running off the bottom, or a
// scroll region of full width) rotate rows. Anything narrower is left to
// libvterm, which then moves and erases cells through moveRect and erase.
int scrollRect(VTermRect rect, int downward, int rightward, void* user) {
  Screen::Impl& s = impl(user);
  if (rightward != 0 || rect.start_col != 0 || rect.end_col != s.columns) return 0;
  Buffer& b = s.active();
  const int top = std::max(rect.start_row, 0), bottom = std::min(rect.end_row, s.rows);
  const int height = bottom - top;
  if (height <= 0 || downward == 0) return 1;
  const auto first = b.begin() + top, last = b.begin() + bottom;
  if (std::abs(downward) >= height) {
    for (auto it = first; it != last; ++it) s.eraseCells(*it, 0, s.columns, false);
  } else if (downward > 0) {
    std::rotate(first, first + downward, last);
    for (auto it = last - downward; it != last; ++it) s.eraseCells(*it, 0, s.columns, false);
  } else {
    std::rotate(first, last + downward, last);
    for (auto it = first; it != first - downward; ++it) s.eraseCells(*it, 0, s.columns, false);
  }
  return 1;
}

int moveRect(VTermRect dest, VTermRect src, void* user) {
  Screen::Impl& s = impl(user);
  // A copy first: the two rectangles overlap.
  std::vector<StoredCell> moved;
  for (int r = src.start_row; r < src.end_row; ++r)
    for (int c = src.start_col; c < src.end_col; ++c)
      if (StoredCell* sc = s.cell(r, c)) moved.push_back(*sc);
      else moved.emplace_back();
  size_t i = 0;
  for (int r = dest.start_row; r < dest.end_row; ++r)
    for (int c = dest.start_col; c < dest.end_col; ++c, ++i)
      if (StoredCell* sc = s.cell(r, c); sc && i < moved.size()) *sc = moved[i];
  return 1;
}

int erase(VTermRect rect, int selective, void* user) {
  Screen::Impl& s = impl(user);
  for (int r = std::max(rect.start_row, 0); r < rect.end_row && r < s.rows; ++r)
    s.eraseCells(s.active()[static_cast<size_t>(r)], rect.start_col, rect.end_col, selective != 0);
  return 1;
}

int setPenAttr(VTermAttr attr, VTermValue* val, void* user);

int initPen(void* user) {
  impl(user).pen = CellStyle{};
  return 1;
}

int setTermProp(VTermProp prop, VTermValue* val, void* user) {
  Screen::Impl& s = impl(user);
  switch (prop) {
    case VTERM_PROP_CURSORVISIBLE:
      s.cursorVisible = val->boolean;
      break;
    case VTERM_PROP_ALTSCREEN:
      // tmux and full-screen programs draw on the alternate screen; viewers
      // must see that one while it is active. libvterm erases it on entry.
      s.onAlternate = val->boolean;
      break;
    case VTERM_PROP_REVERSE:
      s.reverseScreen = val->boolean;
      break;
    default:
      break;
  }
  return 1;
}

bool rowBlank(const Row& row) {
  return std::all_of(row.begin(), row.end(), [](const StoredCell& c) { return c.chars[0] == 0; });
}

// Fewer rows keep the cursor's line and what is above it in view, pushing
// the top lines out; the buffers keep their top left corner, and new cells
// take the current pen, as libvterm's own screen does.
int resize(int rows, int columns, VTermPos* delta, void* user) {
  Screen::Impl& s = impl(user);
  if (!s.onAlternate && rows < s.rows) {
    VTermPos cursor{};
    vterm_state_get_cursorpos(s.state, &cursor);
    int row = s.rows - 1;
    for (; row >= rows; --row)
      if (!rowBlank(s.primary[static_cast<size_t>(row)]) || cursor.row == row) break;
    const int firstBlank = row + 1;
    if (firstBlank > rows) {
      scrollRect(VTermRect{.start_row = 0, .end_row = s.rows, .start_col = 0, .end_col = s.columns},
                 firstBlank - rows, 0, user);
      delta->row -= firstBlank - rows;
    }
  }
  for (Buffer* b : {&s.primary, &s.alternate}) {
    Buffer resized = blankBuffer(rows, columns, s.pen);
    for (int r = 0; r < std::min(rows, s.rows); ++r)
      std::copy_n((*b)[static_cast<size_t>(r)].begin(), std::min(columns, s.columns),
                  resized[static_cast<size_t>(r)].begin());
    *b = std::move(resized);
  }
  s.rows = rows;
  s.columns = columns;
  return 1;
}

const VTermStateCallbacks kCallbacks = {
    .putglyph = putGlyph,
    .movecursor = moveCursor,
    .scrollrect = scrollRect,
    .moverect = moveRect,
    .erase = erase,
    .initpen = initPen,
    .setpenattr = setPenAttr,
    .settermprop = setTermProp,
    .bell = nullptr,
    .resize = resize,
    .setlineinfo = nullptr,
};

int setPenAttr(VTermAttr attr, VTermValue* val, void* user) {
  CellStyle& pen = impl(user).pen;
  switch (attr) {
    case VTERM_ATTR_BOLD:
      pen.bold = val->boolean;
      if (!pen.bold) pen.dim = false;
      break;
    case VTERM_ATTR_FONT:
      pen.dim = pen.conceal = pen.overline = false;
      break;
    case VTERM_ATTR_UNDERLINE:
      pen.underline = static_cast<uint8_t>(val->number);
      break;
    case VTERM_ATTR_ITALIC:
      pen.italic = val->boolean;
      break;
    case VTERM_ATTR_BLINK:
      pen.blink = val->boolean;
      break;
    case VTERM_ATTR_REVERSE:
      pen.reverse = val->boolean;
      break;
    case VTERM_ATTR_STRIKE:
      pen.strike = val->boolean;
      break;
    case VTERM_ATTR_FOREGROUND:
      pen.fg = fromVTerm(val->color, true);
      break;
    case VTERM_ATTR_BACKGROUND:
      pen.bg = fromVTerm(val->color, false);
      break;
    default:
      break;
  }
  return 1;
}

}  // namespace

// As xterm does on a resize, the scroll region and the left and right margins
// span the whole screen again: libvterm keeps a region the smaller screen no
// longer holds and then writes outside its buffers (a publisher could take the
// server down with a size message). Setting them homes the cursor, so it is
// put back where it was. An application that used left and right margins
// sets them again after the resize anyway, as it redraws.
std::string MarginsResetAfterResize(VTermState* state) {
  VTermPos pos{};
  vterm_state_get_cursorpos(state, &pos);
  return "\x1b[r\x1b[?69h\x1b[s\x1b[?69l\x1b[" + std::to_string(pos.row + 1) + ";" + std::to_string(pos.col + 1) + "H";
}

namespace {

// Answers the terminal would send back (device attributes and the like) have
// nowhere to go: the pane's own terminal already answered them.
void discardOutput(const char*, size_t, void*) {}

}  // namespace

Screen::Screen(int columns, int rows)
    : impl_(std::make_unique<Impl>()),
      columns_(std::clamp(columns, 1, kMaxSide)),
      rows_(std::clamp(rows, 1, kMaxSide)) {
  impl_->rows = rows_;
  impl_->columns = columns_;
  impl_->primary = blankBuffer(rows_, columns_);
  impl_->alternate = blankBuffer(rows_, columns_);
  impl_->vt = vterm_new(rows_, columns_);
  vterm_set_utf8(impl_->vt, 1);
  vterm_output_set_callback(impl_->vt, discardOutput, nullptr);
  impl_->state = vterm_obtain_state(impl_->vt);
  vterm_state_set_callbacks(impl_->state, &kCallbacks, impl_.get());
  vterm_state_reset(impl_->state, 1);
}

Screen::~Screen() {
  if (impl_ && impl_->vt) vterm_free(impl_->vt);
}

void Screen::Feed(std::string_view bytes) {
  if (!bytes.empty()) impl_->input.Feed(bytes);
}

void Screen::Resize(int columns, int rows) {
  columns = std::clamp(columns, 1, kMaxSide);
  rows = std::clamp(rows, 1, kMaxSide);
  if (columns == columns_ && rows == rows_) return;
  columns_ = columns;
  rows_ = rows;
  vterm_set_size(impl_->vt, rows_, columns_);
  // Straight to libvterm: a sequence of the pane's that the filter holds
  // unfinished goes on after it.
  const std::string reset = MarginsResetAfterResize(impl_->state);
  vterm_input_write(impl_->vt, reset.data(), reset.size());
}

Grid Screen::Snapshot() const {
  Grid g;
  g.columns = columns_;
  g.rows = rows_;
  g.cells.resize(static_cast<size_t>(columns_) * rows_);
  const Buffer& b = impl_->active();
  for (int r = 0; r < rows_; ++r) {
    const Row& row = b[static_cast<size_t>(r)];
    for (int c = 0; c < columns_; ++c) {
      const StoredCell& sc = row[static_cast<size_t>(c)];
      Cell& cell = g.cells[static_cast<size_t>(r) * columns_ + c];
      // Half of a wide character written over leaves a blank in the other
      // half, as on the viewers' terminals (libvterm keeps the character on
      // one column, or a one-column character on two, and a screen drawn
      // from that is shifted by a column from there on). A character of no
      // width that joined none (a combining mark after a cursor move) is put
      // in a cell of its own by libvterm, and cannot be drawn there: blank.
      const bool wide = sc.wide && sc.chars[0] != kWideRightHalf;
      const bool whole = c + 1 < columns_ && row[static_cast<size_t>(c) + 1].chars[0] == kWideRightHalf;
      if (!sc.noWidth && (!wide || whole))
        for (uint32_t ch : sc.chars) {
          if (ch == 0 || ch == kWideRightHalf) break;
          AppendUTF8(cell.text, ch);
        }
      cell.width = wide && whole ? 2 : 1;
      cell.style = sc.style;
      cell.style.reverse = sc.style.reverse != impl_->reverseScreen;
    }
  }
  VTermPos pos{};
  vterm_state_get_cursorpos(impl_->state, &pos);
  g.cursor_row = pos.row;
  g.cursor_col = pos.col;
  g.cursor_visible = impl_->cursorVisible;
  return g;
}

}  // namespace orvane::serve
