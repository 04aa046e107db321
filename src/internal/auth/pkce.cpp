/*
 * Makes the login's one-time values. Verifier and state are random bytes turned into URL-safe
 * text, and the challenge is a hash of the verifier's text.
 */
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "internal/auth/pkce.h"
#include "internal/auth/base64url.h"

namespace orvane::auth {
namespace {

// 32 bytes are ten groups of three plus two left over: 10 * 4 + 3 = 43 characters.
constexpr size_t kVerifierBytes = 32;
constexpr size_t kStateBytes = 16;

errors::Result<std::string> randomText(size_t n) {
  std::string buf(n, '\0');
  // Any return but 1 is a failure, and stopping here keeps the zero-filled buffer from being used
  // as a random value.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(buf.data()), static_cast<int>(n)) != 1)
    return errors::Fail("random source failed");
  return EncodeBase64URL(buf);
}

}  // namespace

errors::Result<std::string> GeneratePKCEVerifier() { return randomText(kVerifierBytes); }

std::string GeneratePKCEChallenge(const std::string& verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return EncodeBase64URL(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

errors::Result<std::string> GenerateState() { return randomText(kStateBytes); }

}  // namespace orvane::auth
