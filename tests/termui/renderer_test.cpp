#include "termui/renderer.h"

#include <gtest/gtest.h>

namespace orvane::termui {
namespace {

TEST(TermuiRenderer, RedrawsInPlaceOnlyOnChange) {
  Renderer r;
  EXPECT_EQ(Renderer::Start(), "\x1b[?25l");
  EXPECT_EQ(r.Frame("a\nb"), "a\x1b[K\r\nb\x1b[K");
  EXPECT_EQ(r.Frame("a\nb"), "");  // unchanged: nothing written
  // Back to the first line of the frame, then every line rewritten.
  EXPECT_EQ(r.Frame("a\nc"), "\r\x1b[1Aa\x1b[K\r\nc\x1b[K");
  // A shorter frame clears what is left below it.
  EXPECT_EQ(r.Frame("x"), "\r\x1b[1Ax\x1b[K\x1b[J");
  // From one line no cursor movement up is needed.
  EXPECT_EQ(r.Frame("1\n2\n3"), "\r1\x1b[K\r\n2\x1b[K\r\n3\x1b[K");
  EXPECT_EQ(r.Frame("1\n2\n3"), "");
  EXPECT_EQ(r.Frame(""), "\r\x1b[2A\x1b[K\x1b[J");
  EXPECT_EQ(r.Stop(), "\r\n");
}

TEST(TermuiRenderer, NothingDrawnNothingToLeave) {
  Renderer r;
  EXPECT_EQ(r.Stop(), "");
}

TEST(TermuiRenderer, FitsTheTerminal) {
  Renderer r;
  r.Resize(5, 2);
  // Cut to the width; a full row gets no erase (it would wipe the last cell).
  EXPECT_EQ(r.Frame("abcdefgh\nab"), "abcde\r\nab\x1b[K");
  // Only the last rows fit: the top of a tall view is dropped.
  EXPECT_EQ(r.Frame("1\n2\n3"), "\r\x1b[1A2\x1b[K\r\n3\x1b[K");
  // A style cut open is closed.
  EXPECT_EQ(r.Frame("\x1b[1mbold text\x1b[0m"),
            "\r\x1b[1A\x1b[1mbold \x1b[0m\x1b[0m\x1b[J");
}

TEST(TermuiRenderer, ResizeRepaintsUnchangedView) {
  Renderer r;
  r.Resize(80, 24);
  EXPECT_EQ(r.Frame("a\nb"), "a\x1b[K\r\nb\x1b[K");
  r.Resize(40, 24);
  EXPECT_EQ(r.Frame("a\nb"), "\r\x1b[1Aa\x1b[K\r\nb\x1b[K\x1b[J");
  EXPECT_EQ(r.Frame("a\nb"), "");
}

TEST(TermuiRenderer, WideCharactersCountTwoCells) {
  Renderer r;
  r.Resize(5, 10);
  EXPECT_EQ(r.Frame("日本語"), "日本\x1b[K");
  EXPECT_EQ(r.Frame("ab日本"), "\rab日\x1b[K");
}

}  // namespace
}  // namespace orvane::termui
