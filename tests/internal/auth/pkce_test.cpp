/*
 * Checks the encoding and the random values that the login sends to the provider. The encoder
 * leaves padding out while the decoder demands it, so a caller has to add the padding before
 * decoding, as the challenge test does. The generators return a result that can fail, hence the
 * checks before use.
 */
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <set>

#include "internal/auth/base64url.h"
#include "internal/auth/pkce.h"

namespace orvane::auth {
namespace {

bool urlSafe(const std::string& s) {
  return s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
         std::string::npos;
}

TEST(Base64URL, EncodesWithoutPaddingInTheURLAlphabet) {
  // In the last row the 24 bits of 0xfb 0xff 0xbf split into 62, 63, 62, 63, the two places where
  // this alphabet has - and _.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"\xfb\xff\xbf", "-_-_"},  // the two characters that differ from standard base64
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeBase64URL(c.in), c.want) << c.in;
}

TEST(Base64URL, DecodeIsStrict) {
  struct Case {
    std::string in;
    bool ok;
    std::string want;
  } cases[] = {
      {"Zg==", true, "f"},
      {"Zm8=", true, "fo"},
      {"Zm9v", true, "foo"},
      {"-_-_", true, "\xfb\xff\xbf"},
      {"", true, ""},
      {"Zg", false, ""},     // not a multiple of four
      {"Zm9", false, ""},
      {"Z===", false, ""},   // one character cannot carry a byte
      {"+/+/", false, ""},   // standard alphabet
      {"Zg=a", false, ""},   // padding in the middle
  };
  for (const auto& c : cases) {
    auto r = DecodeBase64URL(c.in);
    EXPECT_EQ(r.has_value(), c.ok) << c.in;
    if (r && c.ok) {
      EXPECT_EQ(*r, c.want) << c.in;
    }
  }
}

TEST(PKCE, VerifierAndStateAreFreshURLSafeValuesOfTheRightLength) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto v = GeneratePKCEVerifier();
    auto s = GenerateState();
    ASSERT_TRUE(v && s);
    // 43 characters carry 32 bytes (256 bits over 6, rounded up) and 22 carry 16 bytes.
    EXPECT_EQ(v->size(), 43u);
    EXPECT_EQ(s->size(), 22u);
    EXPECT_TRUE(urlSafe(*v)) << *v;
    EXPECT_TRUE(urlSafe(*s)) << *s;
    // insert reports false on a repeat, so one set checks freshness across all rounds.
    EXPECT_TRUE(seen.insert(*v).second);
    EXPECT_TRUE(seen.insert(*s).second);
  }
}

TEST(PKCE, ChallengeIsTheS256OfTheVerifier) {
  // The example of RFC 7636, appendix B.
  EXPECT_EQ(GeneratePKCEChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  auto v = GeneratePKCEVerifier();
  ASSERT_TRUE(v);
  std::string c = GeneratePKCEChallenge(*v);
  EXPECT_EQ(c.size(), 43u);
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(v->data()), v->size(), d);
  // 43 characters plus one "=" make 44, a multiple of four as the strict decoder demands.
  auto decoded = DecodeBase64URL(c + "=");
  ASSERT_TRUE(decoded);
  // The size is given because a digest may contain zero bytes.
  EXPECT_EQ(*decoded, std::string(reinterpret_cast<char*>(d), sizeof d));
}

}  // namespace
}  // namespace orvane::auth
