#include "errors/errors.h"

#include <gtest/gtest.h>

#include "jsonutil/jsonutil.h"

#include <cmath>
#include <cstdint>
#include <string>

namespace orvane::errors {
namespace {

TEST(Error, WrapChainsMessagesAndKeepsCause) {
  Error root = New("connection refused", Kind::kUnavailable);
  Error mid = Wrap("dial", root);
  Error top = Wrap("control server unavailable", mid);
  EXPECT_EQ(top.message, "control server unavailable: dial: connection refused");
  EXPECT_EQ(top.Root().message, "connection refused");
  ASSERT_TRUE(top.cause);
  EXPECT_EQ(top.cause->message, "dial: connection refused");
  EXPECT_TRUE(top.Is(Kind::kUnavailable));
  EXPECT_FALSE(top.Is(Kind::kTimeout));
}

Result<int> half(int v) {
  if (v % 2) return Fail("odd value " + std::to_string(v), Kind::kInvalid);
  return v / 2;
}

TEST(Error, ResultCarriesValueOrError) {
  EXPECT_EQ(*half(4), 2);
  auto r = half(3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "odd value 3");
}

TEST(JsonUtil, CompactNeverThrowsOnBadUtf8AndSortsAdHocKeys) {
  jsonutil::json j;
  j["z"] = 1;
  j["a"] = std::string("bad \xff byte");
  EXPECT_EQ(jsonutil::Compact(j), "{\"a\":\"bad \xEF\xBF\xBD byte\",\"z\":1}");
  jsonutil::ordered_json o;
  o["z"] = 1;
  o["a"] = "q\"uote";
  EXPECT_EQ(jsonutil::Compact(o), "{\"z\":1,\"a\":\"q\\\"uote\"}");
  EXPECT_EQ(jsonutil::Indented(o), "{\n  \"z\": 1,\n  \"a\": \"q\\\"uote\"\n}");
}

TEST(JsonUtil, ParseReportsErrorsAndReadersAreLenient) {
  EXPECT_FALSE(jsonutil::Parse("{nope"));
  auto j = jsonutil::Parse(R"({"s":"x","n":5,"b":true,"w":"5"})");
  ASSERT_TRUE(j);
  EXPECT_EQ(jsonutil::String(*j, "s"), "x");
  EXPECT_EQ(jsonutil::String(*j, "n"), "");
  EXPECT_EQ(jsonutil::Int(*j, "n"), 5);
  EXPECT_EQ(jsonutil::Int(*j, "w"), 0);
  EXPECT_TRUE(jsonutil::Bool(*j, "b"));
  EXPECT_FALSE(jsonutil::Bool(*j, "missing"));
}

// Numbers from outside may lie anywhere; the conversion must not be undefined.
TEST(JsonUtil, IntClampsNumbersBeyondTheInt64Range) {
  struct Row {
    const char* text;
    int64_t want;
  };
  const Row rows[] = {
      {R"({"n":1e30})", INT64_MAX},
      {R"({"n":-1e300})", INT64_MIN},
      {R"({"n":18446744073709551615})", INT64_MAX},
      {R"({"n":9223372036854775807})", INT64_MAX},
      {R"({"n":-9223372036854775808})", INT64_MIN},
      {R"({"n":9.2233720368547758e18})", INT64_MAX},
      {R"({"n":-2.9})", -2},
      {R"({"n":80.5})", 80},
  };
  for (const Row& row : rows) {
    auto j = jsonutil::Parse(row.text);
    ASSERT_TRUE(j) << row.text;
    EXPECT_EQ(jsonutil::Int(*j, "n"), row.want) << row.text;
  }
  EXPECT_EQ(jsonutil::ClampToInt64(std::nan("")), 0);
}

// Deep nesting is refused as invalid JSON before the value is built: copying
// or printing a value 100,000 levels deep overflows the stack.
TEST(JsonUtil, NestingDeeperThanTheLimitIsInvalidJson) {
  auto nested = [](size_t depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
  };
  const size_t max = jsonutil::kMaxNestingDepth;
  EXPECT_TRUE(jsonutil::Parse(nested(max, '[', ']')));
  EXPECT_FALSE(jsonutil::Parse(nested(max + 1, '[', ']')));
  EXPECT_FALSE(jsonutil::Parse(nested(100000, '[', ']')));
  EXPECT_FALSE(jsonutil::ParseOrdered(nested(100000, '[', ']')));
  std::string objects;
  for (int i = 0; i < 100000; ++i) objects += R"({"a":)";
  EXPECT_FALSE(jsonutil::Parse(objects + "1" + std::string(100000, '}')));
  // Brackets inside strings, escaped quotes included, are not nesting.
  std::string text = R"({"s":"\")" + std::string(1000, '[') + R"("})";
  auto j = jsonutil::Parse(text);
  ASSERT_TRUE(j) << text;
  EXPECT_EQ(jsonutil::String(*j, "s").size(), 1001u);
  // A deep value that copies without trouble once accepted.
  auto ok = jsonutil::Parse(R"({"p":)" + nested(max - 1, '[', ']') + "}");
  ASSERT_TRUE(ok);
  jsonutil::json copy = *ok;
  EXPECT_EQ(copy, *ok);
}

}  // namespace
}  // namespace orvane::errors
