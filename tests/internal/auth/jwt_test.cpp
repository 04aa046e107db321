/*
 * Checks DecodeJWTUser, which takes the user claims out of the middle part of a dot-separated
 * token. Hand-built tokens with "h" and "s" as outer parts show that neither header nor signature
 * has to be meaningful for the claims to come out. Success is tested on the returned user, failure
 * on the error's message, whose start tells which of splitting, decoding and parsing went wrong.
 */
#include <gtest/gtest.h>

#include "fake_idp.h"
#include "internal/auth/auth.h"

namespace orvane::auth {
namespace {

using testsupport::MakeJWT;

TEST(DecodeJWTUser, ReadsTheUserClaims) {
  auto u = DecodeJWTUser(MakeJWT(
      R"({"sub":"s-1","preferred_username":"alice","email":"a@x.org","picture":"https://p/x.png","iat":5})"));
  ASSERT_TRUE(u) << u.error().message;
  EXPECT_EQ(u->Sub, "s-1");
  EXPECT_EQ(u->PreferredUsername, "alice");
  EXPECT_EQ(u->Email, "a@x.org");
  EXPECT_EQ(u->Picture, "https://p/x.png");
}

TEST(DecodeJWTUser, RestoresPaddingFromThePayloadLength) {
  // Payload texts of each length modulo 4, built from claims of chosen sizes.
  struct Case {
    std::string claims;
    size_t mod;
  } cases[] = {
      {R"({"sub":"a"})", 3},    // 11 bytes -> 15 chars: one "=" restored
      {R"({"sub":"ab"})", 0},   // 12 bytes -> 16 chars: nothing to restore
      {R"({"sub":"abc"})", 2},  // 13 bytes -> 18 chars: two "=" restored
  };
  for (const auto& c : cases) {
    std::string payload = EncodeBase64URL(c.claims);
    ASSERT_EQ(payload.size() % 4, c.mod) << c.claims;
    auto u = DecodeJWTUser("h." + payload + ".s");
    ASSERT_TRUE(u) << c.claims << ": " << u.error().message;
    // The name starts after the eight characters of {"sub":" and two more close it, so 13 bytes
    // give substr(8, 3), which is "abc".
    EXPECT_EQ(u->Sub, c.claims.substr(8, c.claims.size() - 10));
  }
}

TEST(DecodeJWTUser, Failures) {
  // Encodes to 18 characters; the row that cuts it to 17 leaves a remainder of one, which no
  // padding can complete.
  std::string good = EncodeBase64URL(R"({"sub":"abc"})");
  struct Case {
    std::string token;
    std::string prefix;
  } cases[] = {
      {"h." + good, "invalid JWT format"},
      {"h." + good + ".s.x", "invalid JWT format"},
      {"opaque-token", "invalid JWT format"},
      {"h." + good.substr(0, 17) + ".s", "failed to decode JWT payload: "},  // 4n+1 characters
      {"h.e30*.s", "failed to decode JWT payload: "},
      {"h.bm90IGpzb24.s", "failed to parse JWT claims: "},  // "not json"
      {"h." + EncodeBase64URL(R"({"sub":5})") + ".s", "failed to parse JWT claims: "},
  };
  for (const auto& c : cases) {
    auto u = DecodeJWTUser(c.token);
    ASSERT_FALSE(u) << c.token;
    EXPECT_TRUE(u.error().message.starts_with(c.prefix)) << c.token << ": " << u.error().message;
    // The format error is a fixed text, while the other two go on with a detail after the colon.
    if (c.prefix == "invalid JWT format") {
      EXPECT_EQ(u.error().message, c.prefix);
    }
  }
}

TEST(DecodeJWTUser, EmptyClaimsGiveAnEmptyUser) {
  auto u = DecodeJWTUser("h." + EncodeBase64URL("{}") + ".s");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Sub, "");
  EXPECT_EQ(u->PreferredUsername, "");
}

}  // namespace
}  // namespace orvane::auth
