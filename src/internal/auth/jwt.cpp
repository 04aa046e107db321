/*
 * Reads the user claims from the middle part of a three-part token; the header and signature parts
 * are not examined.
 */
#include "internal/auth/auth.h"
#include "internal/auth/base64url.h"

namespace orvane::auth {

errors::Result<AuthUserInfo> DecodeJWTUser(const std::string& token) {
  size_t first = token.find('.');
  size_t second = first == std::string::npos ? first : token.find('.', first + 1);
  // Exactly two dots are required. In "a.bc.d" they sit at 1 and 4, so the payload is "bc" and
  // gains "==".
  if (second == std::string::npos || token.find('.', second + 1) != std::string::npos)
    return errors::Fail("invalid JWT format");
  std::string payload = token.substr(first + 1, second - first - 1);
  // Tokens drop base64 padding; put it back before a strict decode.
  if (payload.size() % 4 == 2) payload += "==";
  else if (payload.size() % 4 == 3) payload += "=";
  // A payload length of 4k + 1 got no padding above, so the decoder's length check refuses it.
  auto raw = DecodeBase64URL(payload);
  if (!raw) return errors::Fail("failed to decode JWT payload", raw.error());
  auto user = jsonutil::Decode<AuthUserInfo>(*raw);
  if (!user) return errors::Fail("failed to parse JWT claims", user.error());
  return user;
}

}  // namespace orvane::auth
