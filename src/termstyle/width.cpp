// Display width. The tables are a compact subset of Unicode's East Asian
// Width (W/F) and of the non-spacing marks, enough for the scripts and the
// emoji that terminals show; both are sorted for binary search.
#include <algorithm>
#include <iterator>
#include <string>

#include "termstyle/termstyle.h"

namespace orvane::termstyle {
namespace {

// Both ends are inclusive; a single code point has lo == hi.
struct Range {
  char32_t lo, hi;
};

// Keep the ranges ascending and free of overlap within the table: inTable examines just one
// candidate range, so a misplaced entry would be missed without any error.
constexpr Range kZeroWidth[] = {
    {0x0300, 0x036F},   {0x0483, 0x0489},   {0x0591, 0x05BD},   {0x05BF, 0x05BF},
    {0x05C1, 0x05C2},   {0x05C4, 0x05C5},   {0x05C7, 0x05C7},   {0x0610, 0x061A},
    {0x064B, 0x065F},   {0x0670, 0x0670},   {0x06D6, 0x06DC},   {0x06DF, 0x06E4},
    {0x06E7, 0x06E8},   {0x06EA, 0x06ED},   {0x0711, 0x0711},   {0x0730, 0x074A},
    {0x07A6, 0x07B0},   {0x0900, 0x0902},   {0x093A, 0x093A},   {0x093C, 0x093C},
    {0x0941, 0x0948},   {0x094D, 0x094D},   {0x0951, 0x0957},   {0x0962, 0x0963},
    {0x0981, 0x0981},   {0x09BC, 0x09BC},   {0x09C1, 0x09C4},   {0x09CD, 0x09CD},
    {0x0E31, 0x0E31},   {0x0E34, 0x0E3A},   {0x0E47, 0x0E4E},   {0x1AB0, 0x1AFF},
    {0x1DC0, 0x1DFF},   {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},
    {0x20D0, 0x20FF},   {0x302A, 0x302D},   {0x3099, 0x309A},   {0xFE00, 0xFE0F},
    {0xFE20, 0xFE2F},   {0xFEFF, 0xFEFF},   {0x1F3FB, 0x1F3FF}, {0xE0000, 0xE007F},
    {0xE0100, 0xE01EF},
};

constexpr Range kWide[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},
    {0x23F0, 0x23F0},   {0x23F3, 0x23F3},   {0x25FD, 0x25FE},   {0x2614, 0x2615},
    {0x2648, 0x2653},   {0x267F, 0x267F},   {0x2693, 0x2693},   {0x26A1, 0x26A1},
    {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},   {0x26CE, 0x26CE},
    {0x26D4, 0x26D4},   {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},
    {0x26FA, 0x26FA},   {0x26FD, 0x26FD},   {0x2705, 0x2705},   {0x270A, 0x270B},
    {0x2728, 0x2728},   {0x274C, 0x274C},   {0x274E, 0x274E},   {0x2753, 0x2755},
    {0x2757, 0x2757},   {0x2795, 0x2797},   {0x27B0, 0x27B0},   {0x27BF, 0x27BF},
    {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},   {0x2E80, 0x303E},
    {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},
    {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},
    {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x16FE0, 0x16FE4},
    {0x17000, 0x18AFF}, {0x1B000, 0x1B2FF}, {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF},
    {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A}, {0x1F200, 0x1F202}, {0x1F210, 0x1F23B},
    {0x1F240, 0x1F248}, {0x1F250, 0x1F251}, {0x1F260, 0x1F265}, {0x1F300, 0x1F320},
    {0x1F32D, 0x1F335}, {0x1F337, 0x1F37C}, {0x1F37E, 0x1F393}, {0x1F3A0, 0x1F3CA},
    {0x1F3CF, 0x1F3D3}, {0x1F3E0, 0x1F3F0}, {0x1F3F4, 0x1F3F4}, {0x1F3F8, 0x1F43E},
    {0x1F440, 0x1F440}, {0x1F442, 0x1F4FC}, {0x1F4FF, 0x1F53D}, {0x1F54B, 0x1F54E},
    {0x1F550, 0x1F567}, {0x1F57A, 0x1F57A}, {0x1F595, 0x1F596}, {0x1F5A4, 0x1F5A4},
    {0x1F5FB, 0x1F64F}, {0x1F680, 0x1F6C5}, {0x1F6CC, 0x1F6CC}, {0x1F6D0, 0x1F6D2},
    {0x1F6D5, 0x1F6D7}, {0x1F6DC, 0x1F6DF}, {0x1F6EB, 0x1F6EC}, {0x1F6F4, 0x1F6FC},
    {0x1F7E0, 0x1F7EB}, {0x1F7F0, 0x1F7F0}, {0x1F90C, 0x1F93A}, {0x1F93C, 0x1F945},
    {0x1F947, 0x1F9FF}, {0x1FA70, 0x1FAFF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

// Finds the first range that starts after r and steps back one; only that range can hold r. For
// U+0301 in kZeroWidth the search stops at 0x0483 and steps back to 0x0300-0x036F, a hit. U+0400
// lands on the same range but lies past its end, a miss.
bool inTable(char32_t r, const Range* begin, const Range* end) {
  auto it = std::upper_bound(begin, end, r, [](char32_t v, const Range& g) { return v < g.lo; });
  if (it == begin) return false;
  --it;
  return r >= it->lo && r <= it->hi;
}

// Decodes one UTF-8 character at s[i]; len 0 means an invalid byte.
struct Decoded {
  char32_t rune;
  size_t len;
};

// Needs i < s.size(). On len 0 the callers move on by one byte, so a valid character right after a
// broken one is still recognised.
Decoded decode(std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1};
  size_t n;
  char32_t r;
  // Starting at 0xC2 rules out the two-byte overlong forms, which is why the check at the end
  // deals with lengths 3 and 4 only.
  if (b >= 0xC2 && b <= 0xDF) n = 2, r = b & 0x1F;
  else if (b >= 0xE0 && b <= 0xEF) n = 3, r = b & 0x0F;
  else if (b >= 0xF0 && b <= 0xF4) n = 4, r = b & 0x07;
  else return {0, 0};
  // A character cut off by the end of the string is invalid, and each of its bytes is then handled
  // singly.
  if (i + n > s.size()) return {0, 0};
  for (size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return {0, 0};
    // Each continuation byte adds six bits: C3 A9 starts with r = 3 and gives 3 * 64 + 0x29 =
    // 0xE9.
    r = (r << 6) | (c & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are invalid.
  if ((n == 3 && r < 0x800) || (n == 4 && (r < 0x10000 || r > 0x10FFFF)) ||
      (r >= 0xD800 && r <= 0xDFFF))
    return {0, 0};
  return {r, n};
}

// Length of the escape sequence starting with ESC at s[i].
size_t escapeLength(std::string_view s, size_t i) {
  size_t j = i + 1;
  // An ESC that ends the string is a sequence of one byte, so walk still advances.
  if (j >= s.size()) return 1;
  char c = s[j];
  if (c == '[') {
    ++j;
    while (j < s.size() && static_cast<unsigned char>(s[j]) >= 0x20 &&
           static_cast<unsigned char>(s[j]) <= 0x3F)
      ++j;
    while (j < s.size() && static_cast<unsigned char>(s[j]) >= 0x20 &&
           static_cast<unsigned char>(s[j]) <= 0x2F)
      ++j;
    // The byte that stops the scan counts as the final byte: for ESC [ 3 1 m, j stops at offset 4
    // and the length is 5. An unfinished sequence extends to the end of the string.
    return (j < s.size() ? j + 1 : j) - i;
  }
  if (c == ']' || c == 'P' || c == 'X' || c == '^' || c == '_') {
    // String until BEL or ST (ESC \).
    for (++j; j < s.size(); ++j) {
      if (s[j] == '\a') return j + 1 - i;
      if (s[j] == '\x1b' && j + 1 < s.size() && s[j + 1] == '\\') return j + 2 - i;
    }
    // Without a terminator the whole rest of the string belongs to the sequence and therefore has
    // no width.
    return s.size() - i;
  }
  // Other escapes have optional intermediate bytes and one final byte, so ESC ( B is three bytes
  // long.
  while (j < s.size() && static_cast<unsigned char>(s[j]) >= 0x20 &&
         static_cast<unsigned char>(s[j]) <= 0x2F)
    ++j;
  return (j < s.size() ? j + 1 : j) - i;
}

// Walks s calling piece(offset, length, width) for each escape sequence
// (width -1), character or invalid byte.
template <class F>
void walk(std::string_view s, F piece) {
  // Pieces come in order, without gaps and at least one byte long; piece returns false to stop
  // early.
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '\x1b') {
      size_t n = escapeLength(s, i);
      if (!piece(i, n, -1)) return;
      i += n;
      continue;
    }
    Decoded d = decode(s, i);
    if (d.len == 0) {
      if (!piece(i, 1, 1)) return;
      ++i;
      continue;
    }
    if (!piece(i, d.len, RuneWidth(d.rune))) return;
    i += d.len;
  }
}

}  // namespace

int RuneWidth(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r < 0xA0)) return 0;
  if (r < 0x300) return 1;
  // Zero width must be tested first because the tables overlap: U+3099 and U+1F3FB also fall
  // inside kWide ranges and would otherwise count two.
  if (inTable(r, std::begin(kZeroWidth), std::end(kZeroWidth))) return 0;
  if (inTable(r, std::begin(kWide), std::end(kWide))) return 2;
  return 1;
}

int Width(std::string_view s) {
  int w = 0;
  walk(s, [&](size_t, size_t, int cells) {
    // Skips the -1 that marks escape sequences. Newlines add nothing either, so "a\nbc" measures
    // 3, the sum of its lines.
    if (cells > 0) w += cells;
    return true;
  });
  return w;
}

std::string Truncate(std::string_view s, int cells) {
  std::string out;
  int w = 0;
  bool cut = false;
  walk(s, [&](size_t off, size_t len, int cw) {
    if (cw < 0) {
      out.append(s.substr(off, len));  // escape sequences are kept after the cut too
      return true;
    }
    // Once set, cut stays set, so a narrow character cannot slip in behind a wide one that did not
    // fit: "a世b" with 2 cells gives "a", not "ab". A combining mark after the last fitting
    // character adds 0 and is still kept.
    if (!cut && w + cw > cells) cut = true;
    if (!cut) {
      out.append(s.substr(off, len));
      w += cw;
    }
    return true;
  });
  return out;
}

std::string PadRight(std::string_view s, int w) {
  std::string out(s);
  int have = Width(s);
  // The padding follows any escape sequence at the end of s, so it appears in whatever style s
  // leaves active.
  if (have < w) out.append(static_cast<size_t>(w - have), ' ');
  return out;
}

std::string CutBytes(std::string_view s, size_t n) {
  // Besides saving work, this guarantees n < s.size(), so s[end] below is a valid index.
  if (s.size() <= n) return std::string(s);
  // s[end] is the first byte left out. With "a" C3 A9 and n = 2 it is A9, so end drops to 1 and
  // the result is "a".
  size_t end = n;
  // Back off over continuation bytes so no character is split.
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return std::string(s.substr(0, end));
}

std::string StripControl(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    // Decodes directly instead of using walk, so only the ESC of a sequence goes and its printable
    // rest stays: ESC [31mred becomes "[31mred".
    Decoded d = decode(s, i);
    if (d.len == 0) {
      ++i;
      continue;
    }
    // Newline and tab are control characters here too, so the result is a single line. U+009B is
    // caught when encoded as C2 9B; a bare 9B byte was already dropped as invalid.
    bool control = d.rune < 0x20 || (d.rune >= 0x7F && d.rune < 0xA0);
    if (!control) out.append(s.substr(i, d.len));
    i += d.len;
  }
  return out;
}

}  // namespace orvane::termstyle
