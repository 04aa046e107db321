#include "internal/serve/input_filter.h"

#include <gtest/gtest.h>
#include <vterm.h>

#include <array>
#include <random>
#include <string>
#include <vector>

namespace orvane::serve {
namespace {

// What the filter writes for the input fed in these pieces (a REP it hands
// back as <REP count>, a restored cursor as <RESTORED>, a saved one as
// <SAVED>, the attributes of an SGR it hands back as <SGR a,b,...>), and in
// how many writes.
struct Filtered {
  std::string bytes;
  int writes = 0;
};

Filtered filter(const std::vector<std::string_view>& pieces, int max_args = InputFilter::kMaxArgs) {
  Filtered out;
  InputFilter f(
      [&](std::string_view b) {
        out.bytes += b;
        ++out.writes;
      },
      {.repeat = [&](int count) { out.bytes += "<REP " + std::to_string(count) + ">"; },
       .restored = [&] { out.bytes += "<RESTORED>"; },
       .saved = [&] { out.bytes += "<SAVED>"; },
       .attributes =
           [&](const std::vector<uint32_t>& codes) {
             out.bytes += "<SGR";
             for (size_t i = 0; i < codes.size(); ++i) out.bytes += (i ? "," : " ") + std::to_string(codes[i]);
             out.bytes += ">";
           }},
      max_args);
  for (auto p : pieces) f.Feed(p);
  return out;
}

std::string sgrOf(int count) {
  std::string s = "\x1b[";
  for (int i = 0; i < count; ++i) s += (i ? ";" : "") + std::to_string(i % 2 ? 1 : 3);
  return s + "m";
}

TEST(InputFilter, Table) {
  const std::string many_modes = "\x1b[?1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16;17;18h";
  std::string too_many = "\x1b[";
  for (int i = 0; i <= InputFilter::kMaxKeptArgs; ++i) too_many += "1;";
  too_many += "1m";
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"text and sequences within the limits pass as they are",
       "a\x1b[1;31mb\x1b[0m\r\n\x1b[?1049h\x1b[2;5r\x1b(B\x1b[38:2::1:2:3m\xe4\xb8\xad", ""},
      {"an SGR of 17 parameters becomes two", sgrOf(17), "\x1b[3;1;3;1;3;1;3;1;3;1;3;1;3;1;3;1m\x1b[3m"},
      {"a colour is never cut from its values",
       "\x1b[1;1;1;1;1;1;1;1;1;1;1;1;1;38;2;10;20;30;48;5;7;4m",
       "\x1b[1;1;1;1;1;1;1;1;1;1;1;1;1m\x1b[38;2;10;20;30;48;5;7;4m"},
      {"nor an underline colour", "\x1b[1;1;1;1;1;1;1;1;1;1;1;1;1;58;2;10;20;30m",
       "\x1b[1;1;1;1;1;1;1;1;1;1;1;1;1m\x1b[58;2;10;20;30m"},
      {"nor a parameter from its sub-parameters", "\x1b[1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;4:3;5m",
       "\x1b[1;1;1;1;1;1;1;1;1;1;1;1;1;1;1m\x1b[4:3;5m"},
      {"the fully styled cell of two true colours",
       "\x1b[0;1;3;4;5;7;9;38;2;255;128;0;48;2;1;2;3mX",
       "\x1b[0;1;3;4;5;7;9;38;2;255;128;0m\x1b[48;2;1;2;3mX"},
      {"an attribute longer than any sequence is dropped",
       "\x1b[1;4:1:1:1:1:1:1:1:1:1:1:1:1:1:1:1:1;3m", "\x1b[1m\x1b[3m"},
      {"modes set in pieces", many_modes,
       "\x1b[?1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16h\x1b[?17;18h"},
      {"any other command keeps the parameters that fit", "\x1b[1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16;17;18H",
       "\x1b[1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16H"},
      {"past the kept parameters the sequence is dropped", "a" + too_many + "b", "ab"},
      {"numbers past the limit are clamped", "\x1b[99999999999999999999C\x1b[38;5;65536m\x1b[65535D",
       "\x1b[65535C\x1b[38;5;65535m\x1b[65535D"},
      {"a colour cut short by the end of its SGR is dropped",
       "\x1b[1;38;5m\x1b[38m\x1b[48;2;1;2m\x1b[38;5;1m\x1b[48;7m", "\x1b[1m\x1b[38;5;1m\x1b[48;7m"},
      {"strings are dropped whole",
       "a\x1b]0;title\x07" "b\x1b]2;other\x1b\\c\x1bP$qm\x1b\\d\x1b_apc\x07" "still\x1b\\e\x1b^pm\x1b\\\x1bXsos\x1b\\f",
       "abcdef"},
      {"an ESC ends a string and begins the next sequence", "\x1b]0;x\x1b[1mb", "\x1b[1mb"},
      {"CAN ends a string or a sequence and goes on", "\x1b]0;ab\x18" "c\x1b[1;2\x1a" "d", "\x18" "c\x1a" "d"},
      {"a control inside a sequence runs before it", "\x1b[1;\n2H\x1b(\r0", "\n\x1b[1;2H\r\x1b(0"},
      {"DEL inside a sequence is dropped", "\x1b[1\x7f;2H", "\x1b[1;2H"},
      {"an ESC drops an unfinished sequence", "\x1b[1;2\x1b[3H\x1b(\x1b" "7", "\x1b[3H\x1b" "7<SAVED>"},
      {"a restored cursor is the caller's to check", "a\x1b" "8b", "a\x1b" "8<RESTORED>b"},
      {"and a saved one", "a\x1b" "7b\x1b#7", "a\x1b" "7<SAVED>b\x1b#7"},
      {"an SGR of an attribute libvterm does not keep is the caller's too",
       "a\x1b[1;2mb\x1b[;8;31m\x1b[53;4:3;55m\x1b[22;28mc",
       "a\x1b[1;2m<SGR 1,2>b\x1b[;8;31m<SGR 0,8,31>\x1b[53;4:3;55m<SGR 53,4,55>\x1b[22;28m<SGR 22,28>c"},
      {"the values of a colour are none of those",
       "\x1b[38;5;2m\x1b[48;2;8;53;55m\x1b[58;2;2;8;53m\x1b[58:5:2m\x1b[4:2m", ""},
      {"but one after a colour is", "\x1b[38;5;1;2m\x1b[58;2;1;2;3;53m",
       "\x1b[38;5;1;2m<SGR 38,2>\x1b[58;2;1;2;3;53m<SGR 58,53>"},
      {"malformed sequences are dropped up to their final byte",
       "a\x1b[1?2hb\x1b[1$2mc\x1b[1;2\xc3\xa9md\x1b[?<1he\x1b[1 !\"qf\x1b( !Bg", "abcdefg"},
      {"REP goes back to the caller", "a\x1b[3bb\x1b[b\x1b[0;7b\x1b[99999b\x1b[?2b\x1b[2 b",
       "a<REP 3>b<REP 1><REP 1><REP 65535>\x1b[?2b\x1b[2 b"},
      // libvterm would begin a CSI, OSC or DCS at the final byte.
      {"an escape sequence with intermediates ending in [, ] or P is dropped",
       "\x1b%[" + std::string(40, ':') + "m\x1b(]0;x\x07\x1b#P1", std::string(40, ':') + "m0;x\x07" "1"},
      {"C1 controls written in UTF-8 are dropped", "a\xc2\x80" "b\xc2\x9b" "c\xc2\xa0" "d", "abc\xc2\xa0" "d"},
      {"bytes that make no character become U+FFFD", "a\xff" "b\xc0\x80" "c\xe4\xb8" "d\xed\xa0\x80\xe4\x1b[m",
       "a\xef\xbf\xbd" "b\xef\xbf\xbd\xef\xbf\xbd" "c\xef\xbf\xbd" "d\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\x1b[m"},
      {"a lone string terminator is dropped", "a\x1b\\b", "ab"},
      {"an ESC before a byte above 0x7f is dropped", "a\x1b\xc3\xa9", "a\xc3\xa9"},
  };
  for (const auto& c : cases) {
    const std::string want = c.want.empty() ? c.in : c.want;
    EXPECT_EQ(filter({c.in}).bytes, want) << c.name;
    // Whole or in pieces, the same: cut at every byte.
    for (size_t cut = 1; cut < c.in.size(); ++cut) {
      std::string_view in(c.in);
      Filtered f = filter({in.substr(0, cut), in.substr(cut)});
      ASSERT_EQ(f.bytes, want) << c.name << ", cut at " << cut;
    }
  }
}

TEST(InputFilter, PassesPlainOutputInOneWrite) {
  const std::string out = "make: \x1b[1m\x1b[32mok\x1b[0m\r\n\x1b[2K\x1b[1G[ 12%] \x1b[31merror\x1b[m\r\n";
  Filtered whole = filter({out});
  EXPECT_EQ(whole.bytes, out);
  EXPECT_EQ(whole.writes, 1);
  // Cut inside a sequence: what came before it goes at once, the sequence
  // when it is whole.
  Filtered cut = filter({std::string_view(out).substr(0, 9), std::string_view(out).substr(9)});
  EXPECT_EQ(cut.bytes, out);
  EXPECT_EQ(cut.writes, 3);
}

// libvterm's pen after the given input, attribute by attribute.
std::string penAfter(const std::string& input) {
  VTerm* vt = vterm_new(5, 20);
  vterm_set_utf8(vt, 1);
  VTermState* state = vterm_obtain_state(vt);
  vterm_state_reset(state, 1);
  vterm_input_write(vt, input.data(), input.size());
  std::string pen;
  for (int a = VTERM_ATTR_BOLD; a < VTERM_N_ATTRS; ++a) {
    VTermValue v{};
    vterm_state_get_penattr(state, static_cast<VTermAttr>(a), &v);
    if (a == VTERM_ATTR_FOREGROUND || a == VTERM_ATTR_BACKGROUND) {
      const VTermColor& c = v.color;
      pen += " " + std::to_string(c.type) + ":" +
             (VTERM_COLOR_IS_INDEXED(&c) ? std::to_string(c.indexed.idx)
                                         : std::to_string(c.rgb.red) + "," + std::to_string(c.rgb.green) + "," +
                                               std::to_string(c.rgb.blue));
    } else {
      pen += " " + std::to_string(v.number);
    }
  }
  vterm_free(vt);
  return pen;
}

// The pieces a long SGR is cut into mean what the whole meant to libvterm
// itself: checked on SGRs libvterm takes whole, cut into pieces of every
// smaller size, with the attributes of every form libvterm reads (colours
// with semicolons or colons, in full, cut short or of unknown kinds, and
// sub-parameters after any attribute). A piece cut inside what libvterm
// reads as one attribute would have it read the rest from the piece before.
TEST(InputFilter, PiecesOfAnSGRMeanWhatTheWholeDid) {
  std::mt19937 rng(7);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  auto num = [&] { return std::to_string(pick(0, 255)); };
  constexpr std::string_view kBefore = "\x1b[1;3;4;7;9;31;42m";  // something to change
  int compared = 0;
  for (int round = 0; round < 3000; ++round) {
    // Attributes as (text, parameters).
    std::vector<std::pair<std::string, int>> attrs;
    int args = 0;
    while (true) {
      std::pair<std::string, int> a;
      const std::string colour = std::to_string(std::array{38, 48, 58}[pick(0, 2)]);
      const char sep = pick(0, 3) == 0 ? ':' : ';';
      switch (pick(0, 9)) {
        case 0: case 1: case 2: a = {std::to_string(pick(0, 109)), 1}; break;
        case 3: a = {"", 1}; break;
        case 4: a = {colour + sep + "5" + sep + num(), 3}; break;
        case 5: a = {colour + sep + "2" + sep + num() + sep + num() + sep + num(), 5}; break;
        case 6: a = {colour + ":2::" + num() + ":" + num() + ":" + num(), 6}; break;
        case 7: a = {colour + ";" + std::to_string(pick(0, 9)), 2}; break;
        case 8: a = {std::to_string(pick(0, 60)) + ":" + std::to_string(pick(0, 5)), 2}; break;
        case 9: a = {std::to_string(pick(0, 60)) + ":1:2:" + num(), 4}; break;
      }
      if (args + a.second > InputFilter::kMaxArgs) break;
      attrs.push_back(a);
      args += a.second;
    }
    // A colour cut short, last.
    if (pick(0, 3) == 0 && args + 2 <= InputFilter::kMaxArgs) attrs.push_back({"38;2", 2});
    std::string sgr = "\x1b[";
    for (size_t i = 0; i < attrs.size(); ++i) sgr += (i ? ";" : "") + attrs[i].first;
    sgr += "m";
    // Whole, as libvterm would take it (the same bytes unless a colour is
    // cut short at the end).
    const std::string whole = filter({sgr}).bytes;
    const std::string want = penAfter(std::string(kBefore) + whole);
    for (int max_args = 1; max_args < InputFilter::kMaxArgs; ++max_args) {
      const std::string pieces = filter({sgr}, max_args).bytes;
      // An attribute longer than a piece is dropped; the cuts are what is
      // checked here, so only pieces that kept everything count.
      // A cut stands for the ';' or ':' that was there.
      std::string joined = pieces;
      for (size_t at; (at = joined.find("m\x1b[")) != std::string::npos;)
        joined.replace(at, 3, at < whole.size() && whole[at] == ':' ? ":" : ";");
      if (joined != whole) continue;
      ++compared;
      ASSERT_EQ(penAfter(std::string(kBefore) + pieces), want) << sgr << " in pieces of " << max_args << ": " << pieces;
    }
  }
  EXPECT_GT(compared, 3000 * 8);
}

}  // namespace
}  // namespace orvane::serve
