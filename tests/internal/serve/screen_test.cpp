#include "internal/serve/screen.h"

#include <gtest/gtest.h>
#include <vterm.h>

#include <map>
#include <random>

namespace orvane::serve {
namespace {

Grid grid(int columns, int rows) {
  Grid g;
  g.columns = columns;
  g.rows = rows;
  g.cells.resize(static_cast<size_t>(columns) * rows);
  return g;
}

void put(Grid& g, int row, int col, std::string_view text, CellStyle style = {}) {
  for (char c : text) {
    Cell& cell = g.cells[static_cast<size_t>(row) * g.columns + col++];
    cell.text = std::string(1, c);
    cell.style = style;
  }
}

TEST(RenderGrid, Table) {
  const CellStyle bold{.bold = true};
  const CellStyle red{.fg = {.kind = Color::kIndexed, .index = 1}};
  const CellStyle bright_on_rgb{.fg = {.kind = Color::kIndexed, .index = 9},
                                .bg = {.kind = Color::kRGB, .r = 1, .g = 2, .b = 3}};
  const CellStyle palette_reverse{.reverse = true, .fg = {.kind = Color::kIndexed, .index = 200}};
  struct Case {
    const char* name;
    Grid g;
    std::string want;
  };
  std::vector<Case> cases;
  {
    Grid g = grid(4, 2);
    cases.push_back({"empty screen: only the cursor", g, "\x1b[1;1H"});
  }
  {
    Grid g = grid(6, 2);
    put(g, 0, 0, "hi");
    g.cursor_row = 0;
    g.cursor_col = 2;
    cases.push_back({"plain text, trailing blanks left out", g, "\x1b[1;1Hhi\x1b[1;3H"});
  }
  {
    Grid g = grid(6, 3);
    put(g, 2, 1, "x");
    cases.push_back({"blank cells before text are written", g, "\x1b[3;1H x\x1b[1;1H"});
  }
  {
    Grid g = grid(8, 1);
    put(g, 0, 0, "a");
    put(g, 0, 1, "b", bold);
    put(g, 0, 2, "c", red);
    cases.push_back({"style changes", g, "\x1b[1;1Ha\x1b[0;1mb\x1b[0;31mc\x1b[0m\x1b[1;1H"});
  }
  {
    Grid g = grid(4, 1);
    put(g, 0, 0, "z", bright_on_rgb);
    put(g, 0, 1, "y", palette_reverse);
    cases.push_back({"bright, true colour and 256 colours", g,
                     "\x1b[1;1H\x1b[0;91;48;2;1;2;3mz\x1b[0;7;38;5;200my\x1b[0m\x1b[1;1H"});
  }
  {
    Grid g = grid(4, 1);
    g.cells[2].style.bg = {.kind = Color::kIndexed, .index = 4};
    cases.push_back({"a coloured blank counts as content", g, "\x1b[1;1H  \x1b[0;44m \x1b[0m\x1b[1;1H"});
  }
  {
    Grid g = grid(4, 1);
    g.cells[0].text = "\xe4\xb8\xad";  // a wide character
    g.cells[0].width = 2;
    put(g, 0, 2, "!");
    g.cursor_visible = false;
    cases.push_back({"wide character and hidden cursor", g, "\x1b[1;1H\xe4\xb8\xad!\x1b[1;1H\x1b[?25l"});
  }
  for (const auto& c : cases) EXPECT_EQ(RenderGrid(c.g), c.want) << c.name;
}

TEST(GridText, TrimsBlanksAndEmptyRows) {
  Grid g = grid(5, 4);
  put(g, 0, 0, "ab");
  put(g, 1, 2, "c");
  EXPECT_EQ(GridText(g), "ab\n  c");
  EXPECT_EQ(GridText(grid(3, 3)), "");
}

TEST(GridPreview, Table) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, std::string>> rows;  // (row, text) on a grid of 12 x 6
    int cursor_row;
    int max_lines;
    size_t max_bytes;
    std::string want;
  } cases[] = {
      {"the rows with text up to the cursor's", {{0, "a"}, {2, "b"}, {3, "c"}, {5, "bar"}}, 3, 6, 40, "a\nb\nc"},
      {"the last ones of them", {{0, "a"}, {1, "b"}, {2, "c"}, {3, "d"}}, 3, 2, 40, "c\nd"},
      {"the whole screen when nothing is above the cursor", {{4, "x"}, {5, "y"}}, 0, 6, 40, "x\ny"},
      {"lines cut between characters", {{0, "ab\xe4\xb8\xad"}}, 0, 6, 4, "ab"},
      {"an empty screen", {}, 0, 6, 40, ""},
  };
  for (const auto& c : cases) {
    Grid g = grid(12, 6);
    for (const auto& [row, text] : c.rows) {
      if (text.starts_with("ab\xe4")) {
        put(g, row, 0, "ab");
        g.cells[static_cast<size_t>(row) * 12 + 2].text = "\xe4\xb8\xad";
        g.cells[static_cast<size_t>(row) * 12 + 2].width = 2;
      } else {
        put(g, row, 0, text);
      }
    }
    g.cursor_row = c.cursor_row;
    EXPECT_EQ(GridPreview(g, c.max_lines, c.max_bytes), c.want) << c.name;
  }
}

TEST(Screen, FollowsOutputAndSize) {
  Screen s(20, 4);
  s.Feed("hello\r\n\x1b[1;31mred\x1b[0m world");
  Grid g = s.Snapshot();
  EXPECT_EQ(GridText(g), "hello\nred world");
  EXPECT_EQ(g.cursor_row, 1);
  EXPECT_EQ(g.cursor_col, 9);
  const Cell& r = g.cells[20];
  EXPECT_TRUE(r.style.bold);
  EXPECT_EQ(r.style.fg, (Color{.kind = Color::kIndexed, .index = 1}));
  EXPECT_EQ(g.cells[24].style, CellStyle{});  // the blank after "red" is plain again

  s.Resize(30, 6);
  EXPECT_EQ(s.Snapshot().columns, 30);
  EXPECT_EQ(s.Snapshot().rows, 6);
  s.Resize(0, 100000);  // clamped, never zero
  EXPECT_EQ(s.Columns(), 1);
  EXPECT_EQ(s.Rows(), Screen::kMaxSide);
}

TEST(Screen, RenderedScreenRedrawsTheSameScreen) {
  Screen a(24, 5);
  a.Feed("plain \x1b[4mline\x1b[24m\r\n\x1b[38;2;10;20;30;48;5;100mcolour\x1b[0m \xe4\xb8\xad\xe6\x96\x87 end\r\n");
  a.Feed("\x1b[7mrev\x1b[0m\x1b[5;10Hbottom\x1b[3;4H\x1b[?25l");
  Screen b(24, 5);
  b.Feed(RenderGrid(a.Snapshot()));
  Grid ga = a.Snapshot(), gb = b.Snapshot();
  EXPECT_EQ(GridText(gb), GridText(ga));
  EXPECT_EQ(gb.cursor_row, 2);
  EXPECT_EQ(gb.cursor_col, 3);
  EXPECT_FALSE(gb.cursor_visible);
  ASSERT_EQ(ga.cells.size(), gb.cells.size());
  // An erased cell and a written blank look the same.
  auto shown = [](const Cell& c) { return c.text.empty() ? std::string(" ") : c.text; };
  for (size_t i = 0; i < ga.cells.size(); ++i) {
    EXPECT_EQ(shown(gb.cells[i]), shown(ga.cells[i])) << "cell " << i;
    EXPECT_EQ(gb.cells[i].style, ga.cells[i].style) << "cell " << i;
  }
}

TEST(Screen, AlternateScreenIsWhatViewersSee) {
  Screen s(20, 3);
  s.Feed("shell prompt");
  s.Feed("\x1b[?1049h\x1b[H\x1b[2Jfull screen app");
  EXPECT_EQ(GridText(s.Snapshot()), "full screen app");
  s.Feed("\x1b[?1049l");
  EXPECT_EQ(GridText(s.Snapshot()), "shell prompt");
}

// libvterm's own screen layer, as the server used it before it kept its own
// grid: the reference the server's screen must agree with.
class ReferenceScreen {
 public:
  ReferenceScreen(int columns, int rows) : columns_(columns), rows_(rows) {
    vt_ = vterm_new(rows, columns);
    vterm_set_utf8(vt_, 1);
    vterm_output_set_callback(vt_, [](const char*, size_t, void*) {}, nullptr);
    screen_ = vterm_obtain_screen(vt_);
    vterm_screen_set_callbacks(screen_, &kCallbacks, this);
    vterm_screen_enable_altscreen(screen_, 1);
    vterm_screen_reset(screen_, 1);
  }
  ~ReferenceScreen() { vterm_free(vt_); }
  void Feed(std::string_view b) { vterm_input_write(vt_, b.data(), b.size()); }
  void Resize(int columns, int rows) {
    columns_ = columns;
    rows_ = rows;
    vterm_set_size(vt_, rows, columns);
    Feed(MarginsResetAfterResize(vterm_obtain_state(vt_)));
  }
  Grid Snapshot() const {
    Grid g = grid(columns_, rows_);
    for (int r = 0; r < rows_; ++r) {
      for (int c = 0; c < columns_; ++c) {
        VTermScreenCell vc{};
        Cell& cell = g.cells[static_cast<size_t>(r) * columns_ + c];
        if (!vterm_screen_get_cell(screen_, VTermPos{.row = r, .col = c}, &vc)) continue;
        // Half of a wide character written over leaves a blank in the
        // other half (libvterm keeps the character on one column, or a
        // one-column character on two), and so does a character of no width
        // in a cell of its own.
        VTermScreenCell next{};
        const bool whole = c + 1 < columns_ && vterm_screen_get_cell(screen_, VTermPos{.row = r, .col = c + 1}, &next) &&
                           next.chars[0] == 0xFFFFFFFFu;
        const int width = vc.chars[0] != 0 && vc.chars[0] != 0xFFFFFFFFu ? columnsOf(vc.chars[0]) : 1;
        const bool wide = width == 2;
        if (width > 0 && (!wide || whole))
          for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && vc.chars[i] != 0 && vc.chars[i] != 0xFFFFFFFFu; ++i)
            AppendUTF8(cell.text, vc.chars[i]);
        cell.width = wide && whole ? 2 : 1;
        cell.style = {.bold = vc.attrs.bold != 0,
                      .underline = static_cast<uint8_t>(vc.attrs.underline),
                      .italic = vc.attrs.italic != 0,
                      .blink = vc.attrs.blink != 0,
                      .reverse = vc.attrs.reverse != 0,
                      .strike = vc.attrs.strike != 0,
                      .fg = color(vc.fg, true),
                      .bg = color(vc.bg, false)};
      }
    }
    VTermPos pos{};
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
    g.cursor_row = pos.row;
    g.cursor_col = pos.col;
    g.cursor_visible = cursorVisible_;
    return g;
  }

 private:
  // The columns libvterm gives the character, found by writing it.
  static int columnsOf(uint32_t ch) {
    static std::map<uint32_t, int> known;
    auto [it, fresh] = known.try_emplace(ch, 1);
    if (fresh) {
      VTerm* vt = vterm_new(1, 10);
      vterm_set_utf8(vt, 1);
      VTermState* state = vterm_obtain_state(vt);
      vterm_state_reset(state, 1);
      std::string bytes;
      AppendUTF8(bytes, ch);
      vterm_input_write(vt, bytes.data(), bytes.size());
      VTermPos pos{};
      vterm_state_get_cursorpos(state, &pos);
      it->second = pos.col;
      vterm_free(vt);
    }
    return it->second;
  }
  static Color color(const VTermColor& c, bool fg) {
    if (fg ? VTERM_COLOR_IS_DEFAULT_FG(&c) : VTERM_COLOR_IS_DEFAULT_BG(&c)) return {};
    if (VTERM_COLOR_IS_INDEXED(&c)) return {.kind = Color::kIndexed, .index = c.indexed.idx};
    return {.kind = Color::kRGB, .r = c.rgb.red, .g = c.rgb.green, .b = c.rgb.blue};
  }
  static int setTermProp(VTermProp prop, VTermValue* val, void* user) {
    if (prop == VTERM_PROP_CURSORVISIBLE) static_cast<ReferenceScreen*>(user)->cursorVisible_ = val->boolean;
    return 1;
  }
  static constexpr VTermScreenCallbacks kCallbacks = {.settermprop = setTermProp};

  VTerm* vt_ = nullptr;
  VTermScreen* screen_ = nullptr;
  int columns_, rows_;
  bool cursorVisible_ = true;
};

// What a viewer is sent and what a test reads must agree cell for cell; the
// text of a cell hidden under a wide character's right half is not shown.
void expectSameScreen(const Grid& want, const Grid& got, const std::string& context) {
  ASSERT_EQ(got.columns, want.columns) << context;
  ASSERT_EQ(got.rows, want.rows) << context;
  EXPECT_EQ(GridText(got), GridText(want)) << context;
  EXPECT_EQ(RenderGrid(got), RenderGrid(want)) << context;
  EXPECT_EQ(got.cursor_visible, want.cursor_visible) << context;
}

// Terminal output of the kinds a pane produces, in random order: text
// (wide and combining characters too), line ends, colours and attributes,
// cursor moves, erasing, inserting and deleting characters and lines, scroll
// regions (also narrower than the screen), scrolling both ways, the
// alternate screen, protected cells and a screen in reverse video.
std::string randomOutput(std::mt19937& rng, int columns, int rows, size_t tokens) {
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  auto n = [&](int hi) { return std::to_string(pick(1, hi)); };
  static const char* const kTexts[] = {"hello", "world ", "x", "\xe4\xb8\xad\xe6\x96\x87", "e\xcc\x81",
                                       "\xf0\x9f\x98\x80", "a long line of build output that wraps the screen ",
                                       "\t", "\b", "~!@#$%^&*()"};
  std::string out;
  for (size_t i = 0; i < tokens; ++i) {
    switch (pick(0, 27)) {
      case 0: case 1: case 2: case 3: case 4: case 5:
        out += kTexts[pick(0, 9)];
        break;
      case 6: case 7: out += "\r\n"; break;
      case 8: out += pick(0, 1) ? "\n" : "\r"; break;
      case 9: {
        static const char* const kSGR[] = {"0", "1", "4", "3", "5", "7", "9", "22", "24", "27", "31", "42", "97",
                                           "104", "38;5;200", "48;5;17", "38;2;1;2;3", "48;2;250;0;9", "39", "49",
                                           "21", "4:3"};
        out += std::string("\x1b[") + kSGR[pick(0, 21)] + "m";
        break;
      }
      case 10: out += "\x1b[" + n(rows + 2) + ";" + n(columns + 2) + "H"; break;
      case 11: out += "\x1b[" + std::to_string(pick(0, 2)) + "J"; break;
      case 12: out += "\x1b[" + std::to_string(pick(0, 2)) + "K"; break;
      case 13: out += "\x1b[" + n(5) + (pick(0, 1) ? "@" : "P"); break;
      case 14: out += "\x1b[" + n(3) + (pick(0, 1) ? "L" : "M"); break;
      case 15: {
        const int top = pick(1, rows), bottom = pick(top, rows);
        out += "\x1b[" + std::to_string(top) + ";" + std::to_string(bottom) + "r";
        break;
      }
      case 16: out += "\x1b[r"; break;
      case 17: out += "\x1b[" + n(4) + (pick(0, 1) ? "S" : "T"); break;
      case 18: out += pick(0, 1) ? "\x1bM" : "\x1b" "D"; break;
      case 19: out += pick(0, 1) ? "\x1b[?1049h" : "\x1b[?1049l"; break;
      case 20: out += pick(0, 1) ? "\x1b[?25l" : "\x1b[?25h"; break;
      case 21: out += "\x1b[" + n(6) + "X"; break;
      case 22: out += pick(0, 1) ? "\x1b[?5h" : "\x1b[?5l"; break;
      case 23: {
        // Left and right margins: scrolling narrower than the screen.
        const int left = pick(1, columns), right = pick(left, columns);
        out += "\x1b[?69h\x1b[" + std::to_string(left) + ";" + std::to_string(right) + "s";
        break;
      }
      case 24: out += "\x1b[?69l"; break;
      case 25: out += pick(0, 1) ? "\x1b[1\"q" : "\x1b[0\"q"; break;
      case 26: out += "\x1b[?" + std::to_string(pick(0, 2)) + "J"; break;
      case 27: out += "\x1b" "7\x1b[" + n(rows) + ";1H" + kTexts[pick(0, 9)] + "\x1b" "8"; break;
    }
  }
  return out;
}

TEST(Screen, AgreesWithLibvtermsOwnScreen) {
  struct Case {
    const char* name;
    std::string_view output;
  } cases[] = {
      {"scrolling off the bottom", "1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n7\r\n8\r\n9\r\n10\r\n11"},
      {"a scroll region", "\x1b[2;4rtop\x1b[4;1Ha\r\nb\r\nc\r\nd\x1b[r\x1b[6;1Hbottom"},
      {"reverse index at the top", "\x1b[1;1Hone\x1bM\x1bMtwo"},
      {"coloured erase", "\x1b[44mabc\x1b[2J\x1b[1;1H\x1b[0mx\x1b[41m\x1b[K\r\n\x1b[43m\n\n\n\n\n\n"},
      {"insert and delete in a line", "abcdefghij\x1b[1;3H\x1b[2@XY\x1b[1;8H\x1b[3P"},
      {"margins narrower than the screen", "\x1b[?69h\x1b[3;6s\x1b[1;3Habcdefgh\x1b[2S\x1b[?69l"},
      {"wide characters across the edge", "\x1b[1;9H\xe4\xb8\xad\xe6\x96\x87\xe4\xb8\xad"},
      {"protected cells and selective erase", "\x1b[1\"qkeep\x1b[0\"q gone\x1b[1;1H\x1b[?2K"},
  };
  for (const auto& tc : cases) {
    Screen ours(10, 6);
    ReferenceScreen ref(10, 6);
    ours.Feed(tc.output);
    ref.Feed(tc.output);
    expectSameScreen(ref.Snapshot(), ours.Snapshot(), tc.name);
  }

  // Random output in random pieces, with the size changed now and then.
  for (unsigned seed = 1; seed <= 60; ++seed) {
    std::mt19937 rng(seed);
    int columns = 8 + static_cast<int>(rng() % 30), rows = 3 + static_cast<int>(rng() % 12);
    Screen ours(columns, rows);
    ReferenceScreen ref(columns, rows);
    for (int step = 0; step < 40; ++step) {
      if (rng() % 10 == 0) {
        columns = 4 + static_cast<int>(rng() % 40);
        rows = 2 + static_cast<int>(rng() % 16);
        ours.Resize(columns, rows);
        ref.Resize(columns, rows);
      }
      const std::string out = randomOutput(rng, columns, rows, 1 + rng() % 30);
      // Fed in two pieces split anywhere, even inside a sequence, but not
      // inside a character: libvterm itself makes U+FFFD of a combining
      // character split between two writes, which the server's screen holds
      // until it is whole.
      size_t cut = out.empty() ? 0 : rng() % out.size();
      while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xc0) == 0x80) --cut;
      for (std::string_view piece : {std::string_view(out).substr(0, cut), std::string_view(out).substr(cut)}) {
        ours.Feed(piece);
        ref.Feed(piece);
      }
      expectSameScreen(ref.Snapshot(), ours.Snapshot(),
                       "seed " + std::to_string(seed) + " step " + std::to_string(step));
      if (HasFailure()) return;
    }
  }
}

// Every style a cell can have, drawn by RenderGrid and read back, by the
// server's screen and by libvterm's own (which takes the bytes unfiltered, as
// the server fed the stored screens at start before): the same cells. A fully
// styled cell with two true colours needs more parameters than libvterm takes
// in one sequence, and drawing it once took the server down at every start.
TEST(RenderGrid, EveryStyleRedrawsExactly) {
  const Color colours[] = {{},
                           {.kind = Color::kIndexed, .index = 0},
                           {.kind = Color::kIndexed, .index = 6},
                           {.kind = Color::kIndexed, .index = 13},
                           {.kind = Color::kIndexed, .index = 231},
                           {.kind = Color::kRGB, .r = 255, .g = 128, .b = 0},
                           {.kind = Color::kRGB}};
  std::vector<CellStyle> styles;
  for (int flags = 0; flags < 32; ++flags)
    for (uint8_t underline = 0; underline <= 3; ++underline)
      for (const Color& fg : colours)
        for (const Color& bg : colours)
          styles.push_back({.bold = (flags & 1) != 0,
                            .underline = underline,
                            .italic = (flags & 2) != 0,
                            .blink = (flags & 4) != 0,
                            .reverse = (flags & 8) != 0,
                            .strike = (flags & 16) != 0,
                            .fg = fg,
                            .bg = bg});
  const int columns = 98;
  Grid g = grid(columns, static_cast<int>((styles.size() + columns - 1) / columns));
  for (size_t i = 0; i < styles.size(); ++i) {
    g.cells[i].text = std::string(1, static_cast<char>('!' + i % 90));
    g.cells[i].style = styles[i];
  }
  g.cursor_row = 3;
  g.cursor_col = 7;
  const std::string drawn = RenderGrid(g);
  Screen ours(g.columns, g.rows);
  ours.Feed(drawn);
  ReferenceScreen ref(g.columns, g.rows);
  ref.Feed(drawn);
  for (const Grid& got : {ours.Snapshot(), ref.Snapshot()}) {
    for (size_t i = 0; i < styles.size(); ++i) {
      ASSERT_EQ(got.cells[i].text, g.cells[i].text) << "cell " << i;
      ASSERT_EQ(got.cells[i].style, styles[i]) << "cell " << i << ": " << RenderGrid(got).substr(0, 200);
    }
    EXPECT_EQ(got.cursor_row, 3);
    EXPECT_EQ(got.cursor_col, 7);
  }
}

// Faint, concealed and overlined text, which libvterm 0.1.4 reads past, as
// the viewers' terminals keep them: set and cleared by their own codes, by
// normal intensity and by every reset of the pen, saved and restored with the
// cursor, never read from a colour's values, and not given to erased cells.
TEST(Screen, KeepsTheAttributesLibvtermReadsPast) {
  const CellStyle none, dim{.dim = true}, conceal{.conceal = true}, over{.overline = true};
  const CellStyle bold_dim{.bold = true, .dim = true}, bold{.bold = true};
  const CellStyle red_dim{.fg = {.kind = Color::kIndexed, .index = 1}, .dim = true};
  struct Case {
    const char* name;
    std::vector<std::string_view> pieces;
    std::vector<CellStyle> want;  // of the cells A, B, C... on the first row
  } cases[] = {
      {"faint", {"\x1b[2mA"}, {dim}},
      {"normal intensity ends it", {"\x1b[2mA\x1b[22mB"}, {dim, none}},
      {"and bold with it", {"\x1b[1;2mA\x1b[22mB"}, {bold_dim, none}},
      {"bold after faint keeps both", {"\x1b[2mA\x1b[1mB"}, {dim, bold_dim}},
      {"bold again after normal intensity", {"\x1b[1;2mA\x1b[22;1mB"}, {bold_dim, bold}},
      {"a reset ends it", {"\x1b[2mA\x1b[0mB\x1b[2mC\x1b[mD"}, {dim, none, dim, none}},
      {"codes in their order", {"\x1b[2;0mA\x1b[0;2mB\x1b[22;2mC\x1b[2;22mD"}, {none, dim, dim, none}},
      {"with a colour", {"\x1b[31;2mA"}, {red_dim}},
      {"split across writes", {"x\x1b[", "2", "mA", "\x1b[2", "2mB"}, {dim, none}},
      {"concealed", {"\x1b[8mA\x1b[28mB\x1b[8mC\x1b[0mD"}, {conceal, none, conceal, none}},
      {"overlined", {"\x1b[53mA\x1b[55mB"}, {over, none}},
      {"all three, ended by one reset", {"\x1b[2;8;53mA\x1b[mB"},
       {CellStyle{.dim = true, .conceal = true, .overline = true}, none}},
      {"a colour's values are no attributes",
       {"\x1b[38;5;2mA\x1b[0;48;2;8;53;2mB\x1b[0;58;2;2;8;53mC\x1b[0;38:5:2mD"},
       {{.fg = {.kind = Color::kIndexed, .index = 2}},
        {.bg = {.kind = Color::kRGB, .r = 8, .g = 53, .b = 2}},
        none,
        {.fg = {.kind = Color::kIndexed, .index = 2}}}},
      {"saved and restored with the cursor", {"\x1b[2mA\x1b" "7\x1b[0mB\x1b" "8\x1b[1;3HC"}, {dim, none, dim}},
      {"a terminal reset ends it", {"\x1b[2;53mA\x1b" "cB"}, {none}},
      {"erased cells take none of them", {"\x1b[2;8;53m\x1b[2J\x1b[1;2H\x1b[0mB"}, {none, none}},
  };
  for (const auto& tc : cases) {
    Screen s(20, 2);
    for (auto piece : tc.pieces) s.Feed(piece);
    const Grid g = s.Snapshot();
    // A case whose output starts with "x" checks the cells after it.
    const size_t first = tc.pieces[0].starts_with("x") ? 1 : 0;
    for (size_t i = 0; i < tc.want.size(); ++i)
      EXPECT_EQ(g.cells[first + i].style, tc.want[i]) << tc.name << ", cell " << i << ": " << RenderGrid(g);
  }
}

// Drawn for a late joiner, they come back on its terminal as they were; the
// text of concealed cells is not in the screen's plain text.
TEST(RenderGrid, TheAttributesLibvtermReadsPastRedrawExactly) {
  std::vector<CellStyle> styles;
  for (int flags = 0; flags < 32; ++flags)
    styles.push_back({.bold = (flags & 1) != 0,
                      .reverse = (flags & 2) != 0,
                      .fg = (flags & 4) ? Color{.kind = Color::kRGB, .r = 1, .g = 2, .b = 3} : Color{},
                      .bg = (flags & 4) ? Color{.kind = Color::kRGB, .r = 4, .g = 5, .b = 6} : Color{},
                      .dim = (flags & 8) != 0,
                      .conceal = (flags & 16) != 0,
                      .overline = (flags & 1) != 0});
  Grid g = grid(static_cast<int>(styles.size()), 1);
  std::string visible;
  for (size_t i = 0; i < styles.size(); ++i) {
    g.cells[i].text = std::string(1, static_cast<char>('a' + i % 26));
    g.cells[i].style = styles[i];
    visible += styles[i].conceal ? ' ' : g.cells[i].text[0];
  }
  Screen ours(g.columns, g.rows);
  ours.Feed(RenderGrid(g));
  const Grid got = ours.Snapshot();
  for (size_t i = 0; i < styles.size(); ++i) EXPECT_EQ(got.cells[i].style, styles[i]) << "cell " << i;
  EXPECT_EQ(GridText(got), visible.substr(0, visible.find_last_not_of(' ') + 1));
  // A blank that is overlined shows.
  Grid line = grid(4, 1);
  line.cells[2].style.overline = true;
  EXPECT_EQ(RenderGrid(line), "\x1b[1;1H  \x1b[0;53m \x1b[0m\x1b[1;1H");
}

// Output that took libvterm down or wrote past its arrays, each case then
// followed by output that must draw as usual; the pieces are fed one by one.
TEST(Screen, HostileOutputNeverTakesItDown) {
  auto repeat = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  auto bytes = [](std::string_view s) {
    std::vector<std::string> out;
    for (char c : s) out.emplace_back(1, c);
    return out;
  };
  const std::string styled = "\x1b[0;1;3;4;5;7;9;38;2;1;2;3;48;2;4;5;6m";  // 17 parameters
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
  } cases[] = {
      {"an SGR of 17 parameters", {styled + "X"}},
      {"the same in pieces of a byte", bytes(styled + "X")},
      {"a cursor move of 40 parameters", {"\x1b[" + repeat("1;", 39) + "1H"}},
      {"40 sub-parameters", {"\x1b[4" + repeat(":1", 40) + "m"}},
      {"a thousand parameters", {"\x1b[" + repeat(";", 1000) + "m"}},
      {"numbers of 2^31 and past", {"\x1b[2147483648;4294967296;9223372036854775808;99999999999999999999999m",
                                    "\x1b[38;5;2147483648m\x1b[38:2147483647m\x1b[2147483647;2147483648H"}},
      {"a DCS split across writes", bytes("\x1bP$qm" + repeat("x", 100) + "\x1b\\")},
      {"a string of a megabyte", {"\x1b]0;" + repeat("t", 1 << 20) + "\x07", "\x1bP" + repeat("d", 1 << 20)}},
      {"a CSI that libvterm begins after an intermediate byte", {"\x1b%[" + repeat(":", 40) + "m"}},
      {"40 private markers and intermediates", {"\x1b[" + repeat("?", 40) + "1049h\x1b[1" + repeat("$", 40) + "p",
                                                 "\x1b" + repeat("(", 40) + "B"}},
  };
  for (const auto& c : cases) {
    Screen s(20, 4);
    for (const auto& p : c.pieces) s.Feed(p);
    s.Feed("\x1b\\\x1b[0m\x1b[H\x1b[2Jstill here");
    EXPECT_EQ(GridText(s.Snapshot()), "still here") << c.name;
  }
  // What the long SGR set is all set, as if it had come in two.
  Screen s(20, 4);
  s.Feed(styled + "X");
  EXPECT_EQ(s.Snapshot().cells[0].style, (CellStyle{.bold = true,
                                                     .underline = 1,
                                                     .italic = true,
                                                     .blink = true,
                                                     .reverse = true,
                                                     .strike = true,
                                                     .fg = {.kind = Color::kRGB, .r = 1, .g = 2, .b = 3},
                                                     .bg = {.kind = Color::kRGB, .r = 4, .g = 5, .b = 6}}));
}

// Half of a wide character written over leaves a blank in the other half, as
// on a viewer's terminal, and a joiner's screen keeps every character in its
// column (libvterm kept the wide character on one column, and the screen
// drawn from that was shifted by a column from there on). So does a
// character of no width that libvterm put in a cell of its own.
TEST(Screen, WhatCannotBeDrawnWhereItStandsIsBlank) {
  struct Case {
    const char* name;
    std::string_view output;
    std::string_view text;
  } cases[] = {
      {"the right half of a wide character", "\xe4\xb8\xad\xe6\x96\x87" "ab\x1b[1;2Hx", " x\xe6\x96\x87" "ab"},
      {"the left half", "\xe4\xb8\xad\xe6\x96\x87" "ab\x1b[1;3Hy", "\xe4\xb8\xad" "y ab"},
      {"both, by a wide character between", "\xe4\xb8\xad\xe6\x96\x87" "ab\x1b[1;2H\xe5\xad\x97",
       " \xe5\xad\x97 ab"},
      {"a combining mark that joined none", "xyab\r\xcc\x81", " yab"},
  };
  for (const auto& c : cases) {
    Screen s(10, 1);
    s.Feed(c.output);
    const Grid want = s.Snapshot();
    EXPECT_EQ(GridText(want), c.text) << c.name;
    Screen joined(10, 1);
    joined.Feed(RenderGrid(want));
    const Grid got = joined.Snapshot();
    auto shown = [](const Cell& cell) { return cell.text.empty() ? std::string(" ") : cell.text; };
    for (size_t i = 0; i < want.cells.size(); ++i) {
      EXPECT_EQ(shown(got.cells[i]), shown(want.cells[i])) << c.name << ", cell " << i;
      EXPECT_EQ(got.cells[i].width, want.cells[i].width) << c.name << ", cell " << i;
    }
  }
}

// libvterm gives the C1 controls U+0080..U+009F, written in UTF-8, a width of
// -1: the cursor went back to a column before the first, where the next
// character or tab stop would go.
TEST(Screen, ControlsOfC1NeverTakeTheCursorOffTheScreen) {
  struct Case {
    const char* name;
    std::string_view output;
    std::string_view text;
    int column;
  } cases[] = {
      {"at the first column", "\xc2\x80\xc2\x9f" "x", "x", 1},
      {"more than the columns before", "ab\xc2\x80\xc2\x80\xc2\x80" "c", "abc", 3},
      {"cut by a control", "ab\xc2\x0e\x80" "c", "ab\xef\xbf\xbd\xef\xbf\xbd" "c", 5},
  };
  for (const auto& c : cases) {
    for (bool bytewise : {false, true}) {
      Screen s(10, 2);
      if (bytewise)
        for (char ch : c.output) s.Feed(std::string_view(&ch, 1));
      else
        s.Feed(c.output);
      const Grid g = s.Snapshot();
      EXPECT_EQ(GridText(g), c.text) << c.name;
      EXPECT_EQ(g.cursor_col, c.column) << c.name;
    }
  }
}

// REP repeats the last character put. libvterm looped for ever on one that
// followed no character, or a combining character that joined none.
TEST(Screen, RepeatsTheLastCharacterAndNeverHangs) {
  struct Case {
    const char* name;
    std::string_view output;
    std::string_view text;
  } cases[] = {
      {"first of all", "\x1b[b\x1b[5bx", "x"},
      // libvterm puts such a character in a cell of its own, with no width
      // (shown blank), and its repeats in the same cell.
      {"after a combining character that joined none", "a\r\xcc\x81\x1b[3b", ""},
      {"after a control", "\t\x1b[2bx", "        x"},
      {"a character", "ab\x1b[3b!", "abbbb!"},
      {"a character with its combining mark, across pieces", "e\xcc\x81\x1b[2b", "e\xcc\x81" "e\xcc\x81" "e\xcc\x81"},
      {"more than the screen holds", "x\x1b[65535b\x1b[Hend", "endxxxxxxx\nx"},
  };
  for (const auto& c : cases) {
    Screen s(10, 2);
    for (char ch : c.output) s.Feed(std::string_view(&ch, 1));
    EXPECT_EQ(GridText(s.Snapshot()), c.text) << c.name;
  }
  Screen s(10, 2);
  s.Feed("\x1b[31mx\x1b[0m\x1b[2b");
  const Grid g = s.Snapshot();
  EXPECT_EQ(GridText(g), "xxx");
  EXPECT_EQ(g.cells[0].style.fg, (Color{.kind = Color::kIndexed, .index = 1}));
  EXPECT_EQ(g.cells[2].style, CellStyle{}) << "repeated with the pen of now, as xterm does";
}

// libvterm restores a cursor saved on a larger screen as it was, off the
// screen that has shrunk since, and then writes past its arrays of lines.
TEST(Screen, ACursorSavedOnALargerScreenIsRestoredOnThisOne) {
  Screen s(20, 10);
  s.Feed("\x1b[8;9H\x1b" "7");
  s.Resize(5, 2);
  s.Feed("\x1b" "8");
  Grid g = s.Snapshot();
  EXPECT_EQ(g.cursor_row, 1);
  EXPECT_EQ(g.cursor_col, 4);
  s.Feed("x\x1b#6");
  g = s.Snapshot();
  EXPECT_EQ(g.cells[9].text, "x");
}

// libvterm reads the values of a colour cut short at the end of an SGR from
// whatever an earlier sequence left behind: here the 5;100 of the first one.
TEST(Screen, AColourCutShortIsNotReadFromAnEarlierSequence) {
  Screen s(10, 2);
  s.Feed("\x1b[38;5;100m\x1b[0m\x1b[38mX\x1b[1;48mY");
  const Grid g = s.Snapshot();
  EXPECT_EQ(g.cells[0].style, CellStyle{});
  EXPECT_EQ(g.cells[1].style, CellStyle{.bold = true});
}

// A scroll region and margins set on a large screen outlive its shrinking in
// libvterm, which then wrote outside its buffers on the next scroll (a heap
// corruption). A publisher's output and sizes must never take the server down.
TEST(Screen, MarginsSetOnALargerScreenAreHarmlessAfterItShrinks) {
  Screen s(40, 10);
  s.Feed("\x1b[?69h\x1b[10;38s\x1b[7;9r\x1b[8;20Hcursor");
  s.Resize(12, 2);
  EXPECT_EQ(s.Snapshot().cursor_row, 1) << "the cursor stays on the screen";
  s.Resize(12, 6);
  s.Feed("\x1b[4;11Hab\x1b[3@\x1b[2P\x1b[2S\x1b[2T\x1b[2L\x1b[2M\r\nwrapped text past the edge\x1b[5X");
  s.Resize(50, 12);
  s.Feed("\x1b[?69l\x1b[r\x1b[2J\x1b[Hstill here");
  EXPECT_EQ(GridText(s.Snapshot()), "still here");
}

}  // namespace
}  // namespace orvane::serve
