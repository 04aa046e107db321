/*
 * Runs quoted values through a real sh, and checks that the program path found is absolute,
 * executable and this test's own.
 */
#include "internal/util/shell.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "proc/proc.h"

namespace orvane::util {
namespace {

// Whatever the value, sh receives it as exactly one word, unchanged.
TEST(ShellQuote, ReachesShAsOneWord) {
  const std::string values[] = {"",       "plain",        "two words",   "it's",       "''",
                                "a\"b",   "$HOME `id`",   "x;y|z&",      "new\nline",  "\\back\\",
                                "'\"'\"'", "#{pane_id}##", "*?[a]",      "--flag",     "tab\there"};
  for (const auto& v : values) {
    proc::Options o;
    // $# is printed as well as $1, so a value that split or vanished shows: two words must give
    // 1|two words|, not 2|two|.
    o.argv = {"sh", "-c", "set -- " + ShellQuote(v) + "; printf '%s|' \"$#\" \"$1\""};
    auto out = proc::Run(o);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->out, "1|" + v + "|") << v;
  }
  // The single quotes close, a double-quoted ' follows, and they open again.
  EXPECT_EQ(ShellQuote("it's"), R"('it'"'"'s')");
}

TEST(ExecutablePath, IsThisTestBinary) {
  auto p = ExecutablePath();
  ASSERT_TRUE(p) << p.error().message;
  ASSERT_FALSE(p->empty());
  EXPECT_EQ((*p)[0], '/');
  EXPECT_NE(p->find("util_test"), std::string::npos) << *p;
  EXPECT_EQ(access(p->c_str(), X_OK), 0);
}

}  // namespace
}  // namespace orvane::util
