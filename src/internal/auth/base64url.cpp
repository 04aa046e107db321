/*
 * Converts between raw bytes and URL-safe base64, six bits per character. Encoding turns three
 * bytes into four characters and leaves a shorter tail unpadded. Decoding insists on padding, so
 * encoded text whose length is not a multiple of four must be padded before it is decoded here.
 */
#include "internal/auth/base64url.h"

#include <array>

namespace orvane::auth {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<int, 256> decodeTable() {
  std::array<int, 256> t{};
  // The mark for an invalid character is -1 because 0 is a real value, that of 'A'.
  for (int& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
  return t;
}
constexpr auto kDecode = decodeTable();

}  // namespace

std::string EncodeBase64URL(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // Going through unsigned char keeps a byte of 0x80 or more from sign-extending over its
  // neighbours in n.
  auto at = [&](size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned n = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += kAlphabet[n >> 6 & 63];
    out += kAlphabet[n & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    unsigned n = at(i) << 16;
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
  } else if (rest == 2) {
    unsigned n = at(i) << 16 | at(i + 1) << 8;
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += kAlphabet[n >> 6 & 63];
  }
  return out;
}

errors::Result<std::string> DecodeBase64URL(std::string_view text) {
  if (text.size() % 4 != 0) return errors::Fail("illegal base64 data: length is not a multiple of 4");
  // At most two "=" are stripped: "A===" leaves "A=", and the table then rejects the "=" at byte
  // 1.
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  std::string_view body = text.substr(0, text.size() - pad);
  if (pad > 0 && body.size() % 4 < 2) return errors::Fail("illegal base64 data: misplaced padding");
  std::string out;
  out.reserve(body.size() / 4 * 3 + 2);
  unsigned acc = 0;
  int bits = 0;
  for (size_t i = 0; i < body.size(); ++i) {
    int v = kDecode[static_cast<unsigned char>(body[i])];
    if (v < 0) return errors::Fail("illegal base64 data at input byte " + std::to_string(i));
    // bits counts the low bits of acc not yet written. For "TQ==" acc becomes 19 * 64 + 16 = 1232
    // with 12 bits, and 1232 >> 4 gives 77, "M".
    acc = (acc << 6 | static_cast<unsigned>(v)) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xFF);
    }
  }
  return out;
}

}  // namespace orvane::auth
