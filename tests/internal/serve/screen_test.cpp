#include "internal/serve/screen.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace orvane::serve
