/*
 * Creates and checks identifiers, hashes data to hex and quotes text for messages. Stream ids come
 * from a per-thread generator, while UUIDs take their bytes from randomBytes, which asks OpenSSL
 * first and the system device second. Typed input is meant to pass through ExtractStreamID and
 * then ValidStreamID, since extraction accepts any text. ValidStreamID relies on Quote to show a
 * refused id with its control characters escaped.
 */
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <random>

#include "internal/util/util.h"

namespace orvane::util {
namespace {

constexpr std::string_view kStreamIDAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr size_t kStreamIDLength = 8;
constexpr size_t kMaxStreamIDLength = 64;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool streamIDChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// Stream ids are public, so a general-purpose generator is enough; one per
// thread keeps the calls free of locks.
std::mt19937_64& generator() {
  thread_local std::mt19937_64 gen([] {
    std::random_device rd;
    // The seed sequence needs a name because the engine's constructor takes it by non-const
    // reference.
    std::seed_seq seq{rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }());
  return gen;
}

void randomBytes(unsigned char* buf, size_t n) {
  if (RAND_bytes(buf, static_cast<int>(n)) == 1) return;
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  size_t got = 0;
  while (got < n) {
    ssize_t r = read(fd, buf + got, n - got);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  close(fd);
}

}  // namespace

std::string ExtractStreamID(std::string_view input) {
  while (!input.empty() && isSpace(input.front())) input.remove_prefix(1);
  while (!input.empty() && isSpace(input.back())) input.remove_suffix(1);
  // Text without one of these lowercase prefixes is returned trimmed of blanks but otherwise as
  // typed, so "ab/" keeps its slash and ValidStreamID refuses it.
  if (!input.starts_with("http://") && !input.starts_with("https://")) return std::string(input);
  while (!input.empty() && input.back() == '/') input.remove_suffix(1);
  return std::string(input.substr(input.rfind('/') + 1));
}

errors::Status ValidStreamID(std::string_view id) {
  const char* why = nullptr;
  if (id.empty()) why = "empty";
  else if (id.size() > kMaxStreamIDLength) why = "longer than 64 characters";
  else
    for (char c : id)
      if (!streamIDChar(c)) why = "only letters, digits, \"-\" and \"_\" are allowed";
  if (!why) return {};
  return errors::Fail("invalid stream id " + Quote(id) + ": " + why, errors::Kind::kInvalid);
}

std::string GenerateStreamID() {
  // Both bounds are inclusive, so the last index is 35 for the 36 characters.
  std::uniform_int_distribution<size_t> pick(0, kStreamIDAlphabet.size() - 1);
  std::string id;
  for (size_t i = 0; i < kStreamIDLength; ++i) id += kStreamIDAlphabet[pick(generator())];
  return id;
}

std::string GenerateUUIDv4() {
  unsigned char b[16] = {};
  randomBytes(b, sizeof b);
  // The high half of byte 6 holds the version and the top two bits of byte 8 the variant: 0xab
  // becomes 0x4b, and 0xff becomes 0xbf.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  // 32 hex digits, 4 hyphens and the terminating NUL.
  char out[37];
  std::snprintf(out, sizeof out,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return out;
}

std::string SHA256Hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : digest) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string Quote(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Each continue here moves on the outer loop; only the default case falls through to the code
    // below the switch.
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\a': out += "\\a"; ++i; continue;
      case '\b': out += "\\b"; ++i; continue;
      case '\f': out += "\\f"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\v': out += "\\v"; ++i; continue;
      default: break;
    }
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7f) {
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 15];
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    // Multi-byte UTF-8: keep a well-formed sequence, escape each stray byte.
    size_t len = c >= 0xf0 && c < 0xf5 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
    // The chain above gives 3 to lead bytes from 0xf5 up, which cannot start a sequence, so they
    // are reset here.
    if (c >= 0xf5) len = 0;
    bool ok = len > 0 && i + len <= s.size();
    // Takes the payload bits of the lead byte; each continuation byte then adds six. For c3 a9, 3
    // shifted by six plus 0x29 gives 0xe9.
    uint32_t cp = len == 2 ? (c & 0x1f) : len == 3 ? (c & 0x0f) : (c & 0x07);
    for (size_t k = 1; ok && k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    // Refuses overlong forms (e0 80 80 decodes to 0), surrogates (ed a0 80 is 0xd800) and values
    // past the Unicode limit (f4 90 80 80 is 0x110000).
    if (ok && ((len == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) ||
               (len == 4 && (cp < 0x10000 || cp > 0x10ffff))))
      ok = false;
    if (!ok) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      // Advances one byte, not len, so the bytes after a bad lead are examined afresh: c3 followed
      // by "(" gives \xc3 and then a plain "(".
      ++i;
      continue;
    }
    if (cp < 0xa0) {  // C1 control characters
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
      out += buf;
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace orvane::util
