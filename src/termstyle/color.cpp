/*
 * Parses hex colours, maps them onto the 256- and 16-colour palettes, and decides how much colour
 * a terminal gets. Both mappings rank their candidates by the same weighted distance.
 * DetectProfile decides from an environment lookup and a tty flag passed in; CurrentProfile feeds
 * it the real ones for standard output on first use and keeps the answer in g_profile, the state
 * threads share here, which SetProfile overwrites.
 */
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>

#include "config/config.h"
#include "termstyle/termstyle.h"

namespace orvane::termstyle {
namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// xterm's default values of the 16 ANSI colours.
constexpr Color kANSI16[16] = {
    {0, 0, 0},       {205, 0, 0},     {0, 205, 0},     {205, 205, 0},
    {0, 0, 238},     {205, 0, 205},   {0, 205, 205},   {229, 229, 229},
    {127, 127, 127}, {255, 0, 0},     {0, 255, 0},     {255, 255, 0},
    {92, 92, 255},   {255, 0, 255},   {0, 255, 255},   {255, 255, 255},
};
constexpr int kCubeLevels[6] = {0, 95, 135, 175, 215, 255};

// Squared distance weighted for the eye ("redmean"), good enough to pick the
// nearest palette entry without a perceptual colour space.
long distance(Color a, Color b) {
  long rm = (long(a.R) + long(b.R)) / 2;
  // Red weighs from 2 to almost 3 as the mean red rises, blue the reverse, and green a constant 4.
  // No root is taken, so results are only good for comparing with each other.
  long dr = long(a.R) - b.R, dg = long(a.G) - b.G, db = long(a.B) - b.B;
  return (((512 + rm) * dr * dr) >> 8) + 4 * dg * dg + (((767 - rm) * db * db) >> 8);
}

int nearestCubeLevel(int v) {
  int best = 0;
  // A tie keeps the lower level: 115 is 20 away from both 95 and 135 and gives index 1.
  for (int i = 1; i < 6; ++i)
    if (std::abs(kCubeLevels[i] - v) < std::abs(kCubeLevels[best] - v)) best = i;
  return best;
}

bool containsFold(std::string_view hay, std::string_view needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end(), [](char a, char b) {
           // tolower is undefined for negative values other than EOF, hence the casts to unsigned
           // char.
           return std::tolower(static_cast<unsigned char>(a)) ==
                  std::tolower(static_cast<unsigned char>(b));
         }) != hay.end();
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// -1 until the first use or SetProfile.
std::atomic<int> g_profile{-1};

}  // namespace

errors::Result<Color> ParseHex(std::string_view hex) {
  std::string_view h = hex;
  if (!h.empty() && h[0] == '#') h.remove_prefix(1);
  auto bad = [&] { return errors::Fail("invalid colour \"" + std::string(hex) + "\"", errors::Kind::kInvalid); };
  // Checked before the length, so hexDigit cannot return -1 in the sums below.
  for (char c : h)
    if (hexDigit(c) < 0) return bad();
  if (h.size() == 6) {
    return Color{uint8_t(hexDigit(h[0]) * 16 + hexDigit(h[1])),
                 uint8_t(hexDigit(h[2]) * 16 + hexDigit(h[3])),
                 uint8_t(hexDigit(h[4]) * 16 + hexDigit(h[5]))};
  }
  if (h.size() == 3) {
    // Times 17 doubles the digit: "8" becomes 0x88, 136.
    return Color{uint8_t(hexDigit(h[0]) * 17), uint8_t(hexDigit(h[1]) * 17),
                 uint8_t(hexDigit(h[2]) * 17)};
  }
  return bad();
}

// Bad text silently gives a default Color; ParseHex reports it.
Color Hex(std::string_view hex) {
  auto c = ParseHex(hex);
  return c ? *c : Color{};
}

int ToANSI256(Color c) {
  int ri = nearestCubeLevel(c.R), gi = nearestCubeLevel(c.G), bi = nearestCubeLevel(c.B);
  Color cube{uint8_t(kCubeLevels[ri]), uint8_t(kCubeLevels[gi]), uint8_t(kCubeLevels[bi])};
  int cubeIndex = 16 + 36 * ri + 6 * gi + bi;
  // Grey ramp 232..255 holds 8, 18, ..., 238.
  int avg = (c.R + c.G + c.B) / 3;
  // Adding 5 rounds to the nearest step: an average of 12 gives step 0 (grey 8), 13 gives step 1
  // (grey 18).
  int gi2 = avg > 238 ? 23 : (avg < 8 ? 0 : (avg - 8 + 5) / 10);
  if (gi2 > 23) gi2 = 23;
  uint8_t g = uint8_t(8 + 10 * gi2);
  Color grey{g, g, g};
  // For (100, 100, 100) the cube offers 95 (index 59) and the ramp 98 (step 9), so the result is
  // 241. A tie goes to the cube.
  return distance(c, grey) < distance(c, cube) ? 232 + gi2 : cubeIndex;
}

int ToANSI16(Color c) {
  int best = 0;
  long bestD = distance(c, kANSI16[0]);
  for (int i = 1; i < 16; ++i) {
    long d = distance(c, kANSI16[i]);
    if (d < bestD) best = i, bestD = d;
  }
  return best;
}

Profile DetectProfile(const std::function<std::string(const char*)>& env, bool is_tty) {
  // An empty NO_COLOR counts as unset.
  if (!env("NO_COLOR").empty()) return Profile::kNone;
  if (!is_tty) return Profile::kNone;
  std::string term = env("TERM");
  if (term.empty() || term == "dumb") return Profile::kNone;
  std::string colorterm = lower(env("COLORTERM"));
  if (colorterm == "truecolor" || colorterm == "24bit") {
    // GNU screen passes only 256 colours; tmux also calls itself "screen" but
    // says who it is in TERM_PROGRAM.
    if (term.starts_with("screen") && env("TERM_PROGRAM") != "tmux") return Profile::kANSI256;
    return Profile::kTrueColor;
  }
  // Tested before the terminal names, so xterm-kitty with COLORTERM=yes gets 256 colours.
  if (colorterm == "yes" || colorterm == "true") return Profile::kANSI256;
  if (term == "xterm-kitty" || term == "wezterm" || term == "xterm-ghostty")
    return Profile::kTrueColor;
  if (containsFold(term, "256color")) return Profile::kANSI256;
  return Profile::kANSI16;
}

Profile DetectProfileFor(int fd) {
  return DetectProfile([](const char* name) { return config::Current()->Lookup(name); }, isatty(fd) == 1);
}

Profile CurrentProfile() {
  int p = g_profile.load();
  if (p < 0) {
    p = static_cast<int>(DetectProfileFor(STDOUT_FILENO));
    int expected = -1;
    // If another thread stored a profile during detection, the exchange fails and loads that value
    // into expected, so a concurrent SetProfile is not overwritten.
    if (!g_profile.compare_exchange_strong(expected, p)) p = expected;
  }
  return static_cast<Profile>(p);
}

void SetProfile(Profile p) { g_profile.store(static_cast<int>(p)); }

}  // namespace orvane::termstyle
