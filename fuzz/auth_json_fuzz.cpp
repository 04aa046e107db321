// The stored credentials (auth.json) and the token endpoint's answer, as
// whatever a damaged file or a hostile provider holds: each reads as a record
// or an error, a record encodes back to itself, and a token lifetime stays in
// its range.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/support/scratch_home.h"
#include "internal/auth/auth.h"
#include "internal/auth/token.h"
#include "jsonutil/jsonutil.h"

namespace auth = orvane::auth;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)orvane::fuzz::ScratchOrvaneDir();
  const std::string text(reinterpret_cast<const char*>(data), size);
  orvane::fuzz::WriteWhole(auth::authFilePath(), text);
  if (auto a = auth::LoadAuth()) {
    const std::string encoded = orvane::jsonutil::Compact(auth::ToJson(*a));
    auto again = orvane::jsonutil::Decode<auth::AuthData>(encoded);
    if (!again || orvane::jsonutil::Compact(auth::ToJson(*again)) != encoded) std::abort();
  }
  if (auto t = auth::DecodeTokenAnswer(text)) {
    if (t->access_token.empty() || t->expires_in < 0 || t->expires_in > auth::kMaxExpiresInSeconds)
      std::abort();
  }
  return 0;
}
