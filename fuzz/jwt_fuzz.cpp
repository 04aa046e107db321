// Access tokens as the provider hands them out: any text, and any bytes as a
// token's payload, give the user's claims or an error; URL-safe base64 gives
// back what it encoded. The first byte picks the form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/auth/auth.h"
#include "internal/auth/base64url.h"

namespace auth = orvane::auth;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    (void)auth::DecodeJWTUser(std::string(in));
    (void)auth::DecodeBase64URL(in);
    return 0;
  }
  const std::string encoded = auth::EncodeBase64URL(in);
  if (encoded.find_first_of("=+/.") != std::string::npos) std::abort();
  std::string padded = encoded;
  while (padded.size() % 4) padded += '=';
  auto back = auth::DecodeBase64URL(padded);
  if (!back || *back != in) std::abort();
  (void)auth::DecodeJWTUser("eyJhbGciOiJSUzI1NiJ9." + encoded + ".c2ln");
  return 0;
}
