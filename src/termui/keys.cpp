#include "termui/keys.h"

#include <cstdlib>

namespace orvane::termui {
namespace {

// Result of trying to read one key at the front of the buffer.
struct Step {
  size_t used = 0;     // bytes consumed; 0 means: need more bytes
  std::string key;     // "" for a consumed sequence that names no key
};

std::string controlName(unsigned char b) {
  switch (b) {
    case 0x00: return "ctrl+@";
    case 0x08: return "ctrl+h";
    case 0x09: return "tab";
    case 0x0a: return "ctrl+j";
    case 0x0d: return "enter";
    case 0x1b: return "esc";
    case 0x1c: return "ctrl+\\";
    case 0x1d: return "ctrl+]";
    case 0x1e: return "ctrl+^";
    case 0x1f: return "ctrl+_";
    case 0x7f: return "backspace";
    default: break;
  }
  if (b >= 0x01 && b <= 0x1a) return std::string("ctrl+") + char('a' + b - 1);
  return "";
}

// xterm's modifier parameter: 1 + (shift 1 | alt 2 | ctrl 4).
std::string modifierPrefix(int m) {
  if (m < 2) return "";
  int bits = m - 1;
  std::string p;
  if (bits & 4) p += "ctrl+";
  if (bits & 2) p += "alt+";
  if (bits & 1) p += "shift+";
  return p;
}

std::string tildeKey(int n) {
  switch (n) {
    case 1: case 7: return "home";
    case 2: return "insert";
    case 3: return "delete";
    case 4: case 8: return "end";
    case 5: return "pgup";
    case 6: return "pgdown";
    case 11: return "f1";
    case 12: return "f2";
    case 13: return "f3";
    case 14: return "f4";
    case 15: return "f5";
    case 17: return "f6";
    case 18: return "f7";
    case 19: return "f8";
    case 20: return "f9";
    case 21: return "f10";
    case 23: return "f11";
    case 24: return "f12";
    default: return "";
  }
}

std::string finalKey(char f) {
  switch (f) {
    case 'A': return "up";
    case 'B': return "down";
    case 'C': return "right";
    case 'D': return "left";
    case 'H': return "home";
    case 'F': return "end";
    case 'P': return "f1";
    case 'Q': return "f2";
    case 'R': return "f3";
    case 'S': return "f4";
    default: return "";
  }
}

// Length of the UTF-8 character whose lead byte is b; 0 for a byte that
// cannot start one.
size_t utf8Len(unsigned char b) {
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 0;
}

// One key that is not an escape sequence: control byte, space, printable
// ASCII or a UTF-8 character. used == 0 asks for more bytes.
Step plainKey(std::string_view s, bool final) {
  auto b = static_cast<unsigned char>(s[0]);
  if (b < 0x20 || b == 0x7f) return {1, controlName(b)};
  if (b == ' ') return {1, " "};
  size_t n = utf8Len(b);
  if (n == 0) return {1, ""};  // stray byte: dropped
  if (s.size() < n) return final ? Step{s.size(), ""} : Step{0, ""};
  for (size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[k]) & 0xC0) != 0x80) return {k, ""};
  return {n, std::string(s.substr(0, n))};
}

Step csi(std::string_view s) {
  // s starts with ESC [.
  size_t j = 2;
  if (j < s.size() && s[j] == '[') {
    // Linux console: ESC [ [ A .. E are F1 .. F5.
    if (j + 1 >= s.size()) return {0, ""};
    char c = s[j + 1];
    if (c >= 'A' && c <= 'E') return {j + 2, "f" + std::to_string(c - 'A' + 1)};
    return {j + 2, ""};
  }
  size_t paramStart = j;
  while (j < s.size() && static_cast<unsigned char>(s[j]) >= 0x30 &&
         static_cast<unsigned char>(s[j]) <= 0x3F)
    ++j;
  size_t paramEnd = j;
  while (j < s.size() && static_cast<unsigned char>(s[j]) >= 0x20 &&
         static_cast<unsigned char>(s[j]) <= 0x2F)
    ++j;
  if (j >= s.size()) return {0, ""};
  auto fb = static_cast<unsigned char>(s[j]);
  if (fb < 0x40 || fb > 0x7E) return {j, ""};  // malformed: drop what we read
  std::string params(s.substr(paramStart, paramEnd - paramStart));
  size_t used = j + 1;
  int p1 = 0, p2 = 0;
  if (!params.empty() && params[0] >= '0' && params[0] <= '9') {
    char* end = nullptr;
    p1 = static_cast<int>(std::strtol(params.c_str(), &end, 10));
    if (end && *end == ';') p2 = static_cast<int>(std::strtol(end + 1, nullptr, 10));
  } else if (!params.empty()) {
    return {used, ""};  // private sequences (ESC [ ? ...) are replies, not keys
  }
  char f = static_cast<char>(fb);
  if (f == '~') {
    std::string k = tildeKey(p1);
    return {used, k.empty() ? "" : modifierPrefix(p2) + k};
  }
  if (f == 'Z') return {used, "shift+tab"};
  std::string k = finalKey(f);
  if (k.empty()) return {used, ""};
  // ESC [ 1 ; m X carries the modifier in the second parameter.
  return {used, modifierPrefix(p2) + k};
}

Step escape(std::string_view s, bool final) {
  if (s.size() < 2) return final ? Step{1, "esc"} : Step{0, ""};
  char n = s[1];
  if (n == '[') {
    Step st = csi(s);
    if (st.used == 0 && final) return {2, "alt+["};
    return st;
  }
  if (n == 'O') {
    if (s.size() < 3) return final ? Step{2, "alt+O"} : Step{0, ""};
    std::string k = finalKey(s[2]);
    return {3, k};
  }
  if (n == '\x1b') return {1, "esc"};
  Step inner = plainKey(s.substr(1), final);
  if (inner.used == 0) return {0, ""};
  return {inner.used + 1, inner.key.empty() ? "" : "alt+" + inner.key};
}

}  // namespace

std::vector<std::string> KeyParser::Feed(std::string_view bytes) {
  buf_.append(bytes);
  return parse(false);
}

std::vector<std::string> KeyParser::Flush() { return parse(true); }

std::vector<std::string> KeyParser::parse(bool final) {
  std::vector<std::string> keys;
  size_t i = 0;
  while (i < buf_.size()) {
    std::string_view rest(buf_.data() + i, buf_.size() - i);
    Step st = rest[0] == '\x1b' ? escape(rest, final) : plainKey(rest, final);
    if (st.used == 0) {
      if (!final) break;
      st.used = 1;  // cannot happen for a complete flush; never loop forever
    }
    if (!st.key.empty()) keys.push_back(std::move(st.key));
    i += st.used;
  }
  buf_.erase(0, i);
  return keys;
}

}  // namespace orvane::termui
