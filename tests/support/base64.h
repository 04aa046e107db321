// Standard base64 for tests: the Node peers report binary frames base64-encoded.
#pragma once

#include <openssl/evp.h>

#include <string>
#include <string_view>

namespace orvane::testsupport {

inline std::string B64(std::string_view s) {
  // EVP_EncodeBlock also writes a closing zero byte, hence the + 1: one input byte needs 4 + 1 =
  // 5, and the resize cuts the zero off.
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

inline std::string Unb64(std::string_view s) {
  std::string out(3 * s.size() / 4 + 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  if (n < 0) return "<bad base64>";
  // EVP_DecodeBlock counts padding as decoded bytes: YQ== gives 3, and its two = signs bring that
  // to 1.
  size_t pad = 0;
  for (size_t i = s.size(); i > 0 && s[i - 1] == '='; --i) ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

}  // namespace orvane::testsupport
