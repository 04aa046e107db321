// The watch's pieces that need no loop or tmux: its parsing and quoting (the
// watch itself is tested in session_watch_test.cpp).
#include "internal/tmux/watch.h"

#include <gtest/gtest.h>


#include "internal/tmux/tmux.h"


namespace orvane::tmux {
namespace {


TEST(TmuxWatchWindows, FirstPaneSizeCurrentWindowAndIds) {
  Windows w = ParseWindows({"@0 0 0 100 27 main", "@0 0 1 100 2 main", "@4 1 0 80 20 my pane",
                            "@4 1 1 80 2 my pane", "garbage", "@5 0 0 0 5 broken", "0 0 0 10 5 noid"});
  EXPECT_EQ(w.current, "my pane");
  ASSERT_EQ(w.sizes.size(), 2u);
  EXPECT_EQ(w.sizes["main"], std::make_pair(100, 27));
  EXPECT_EQ(w.sizes["my pane"], std::make_pair(80, 20));
  EXPECT_EQ(w.ids, (std::set<std::string>{"@0", "@4"}));
}

TEST(TmuxWatchQuote, NothingEndsTheCommand) {
  EXPECT_EQ(QuoteArgument("a;b"), R"("a\073b")");
  EXPECT_EQ(QuoteArgument("~\"$\\\n\x7f\xc3\xa9 -x"), "\"\\176\\042\\044\\134\\012\\177\xc3\xa9 -x\"");
  EXPECT_EQ(WatchChannel("orvane-ab_c.1"), "orvane-watch-orvane-ab_c.1");
  EXPECT_EQ(WatchChannel("s; kill-server\n\"x"), "orvane-watch-s__kill-server__x");
}

}  // namespace
}  // namespace orvane::tmux
