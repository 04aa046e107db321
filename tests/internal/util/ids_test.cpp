/*
 * Checks the helpers that extract, validate, quote and generate ids. The first three are compared
 * with exact results from tables; the generators give random output, so they are judged by shape
 * and by how well many draws spread. Quote's output is also part of the error text of
 * ValidStreamID, so a change to its escaping can break that test too.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "internal/util/util.h"

namespace orvane::util {
namespace {

// A URL is cut to its last segment with trailing slashes ignored, while "host/lives/abc", having
// no scheme, is kept whole.
TEST(ExtractStreamID, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"abc123", "abc123"},
      {"  https://host/lives/abc123/  ", "abc123"},
      {"https://host/lives/abc123", "abc123"},
      {"http://localhost:3000/lives/xyz///", "xyz"},
      {"\tabc\n", "abc"},
      {"host/lives/abc", "host/lives/abc"},
      {"https://", "https:"},
      {"", ""},
      {"   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtractStreamID(c.in), c.want) << Quote(c.in);
}

// Lengths 64 and 65 lie on either side of the limit. The id with a NUL inside is built with an
// explicit length of 3, as it would otherwise end after "a".
TEST(ValidStreamID, Table) {
  struct Case {
    std::string id;
    bool ok;
  } cases[] = {
      {"abc12345", true},
      {"A-b_9", true},
      {"x", true},
      {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},
      {"", false},
      {"..", false},
      {"a/b", false},
      {"a b", false},
      {"#(rm -rf ~)", false},
      {"abc'", false},
      {"ab\"c", false},
      {"ab\nc", false},
      {"caf\xc3\xa9", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    auto st = ValidStreamID(c.id);
    EXPECT_EQ(bool(st), c.ok) << Quote(c.id);
    if (!st) {
      EXPECT_TRUE(st.error().message.starts_with("invalid stream id " + Quote(c.id) + ": "))
          << st.error().message;
      EXPECT_TRUE(st.error().Is(errors::Kind::kInvalid));
    }
  }
  EXPECT_EQ(ValidStreamID("a/b").error().message,
            R"(invalid stream id "a/b": only letters, digits, "-" and "_" are allowed)");
}

TEST(Quote, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\there\nnl\r", R"("tab\there\nnl\r")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", R"("bad\xff")"},
      {"\xc2\x85", R"("\u0085")"},
      {"", R"("")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want);
}

TEST(GenerateStreamID, ShapeAndSpread) {
  std::set<std::string> seen;
  std::set<char> chars;
  for (int i = 0; i < 500; ++i) {
    std::string id = GenerateStreamID();
    ASSERT_EQ(id.size(), 8u);
    for (char c : id) {
      ASSERT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) << id;
      chars.insert(c);
    }
    EXPECT_TRUE(ValidStreamID(id));
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 500u);
  EXPECT_EQ(chars.size(), 36u);  // 4000 draws from 36 letters reach every one
}

TEST(GenerateUUIDv4, Shape) {
  std::regex shape("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  std::set<char> variant;
  for (int i = 0; i < 200; ++i) {
    std::string u = GenerateUUIDv4();
    EXPECT_TRUE(std::regex_match(u, shape)) << u;
    // Index 19 is the first digit of the fourth group (8+1+4+1+4+1), which may be 8, 9, a or b;
    // 200 draws should show all four.
    variant.insert(u[19]);
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 200u);
  EXPECT_EQ(variant.size(), 4u);
}

}  // namespace
}  // namespace orvane::util
