#include "errors/errors.h"

#include <gtest/gtest.h>

#include "jsonutil/jsonutil.h"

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

}  // namespace
}  // namespace orvane::errors
