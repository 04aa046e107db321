// What the emulator is fed: a pane's output with every control sequence
// brought within what libvterm 0.1.4 takes. Its parser keeps at most 16
// parameters of a control sequence and writes the 17th past its array (the
// server then crashes a moment later); it reads a number of 2^31 or more as
// a sub-parameter mark; and a DCS string split across two writes reaches it
// with a length of -1. Any program in a pane can print those, and the stored
// screens are fed back the same way at start, so nothing reaches libvterm
// unchecked.
//
// Text reaches libvterm as well-formed UTF-8 only: its decoder gives the C1
// controls U+0080..U+009F a width of -1, moving the cursor back to a column
// before the first, and builds them from bytes a pane sends apart. So a C1 control is
// dropped, a byte that begins or continues no character becomes U+FFFD (as
// libvterm and the viewers' terminals show it), and a character cut by the end
// of a Feed is held until the next.
//
// The filter is a byte scan of the usual terminal parser's states (ground,
// escape, control sequence, string). Text and well-formed sequences within
// the limits pass as the very bytes they came as, in as few writes as the
// input allows (one per Feed when nothing needed changing). A sequence that
// arrives in pieces is held, parsed, until it is complete, so libvterm only
// ever sees whole sequences. What changes:
// - an SGR or a mode set/reset (h, l) of more than 16 parameters becomes
//   several sequences, cut only between what libvterm reads as one attribute
//   (38;2;r;g;b, 38;5;n, 48;... and a parameter's colon sub-parameters stay
//   together, and so does 58;... though libvterm 0.1.4 does not read it as a
//   colour); any other sequence keeps its first parameters that fit;
// - a colour cut short at the end of an SGR is dropped (libvterm would read
//   its values from an earlier sequence);
// - numbers above kMaxValue become kMaxValue (a count that large already
//   reaches the edge of any screen);
// - OSC, DCS, SOS, PM and APC strings are dropped whole: they never change
//   the cells (titles and reports), and a viewer's terminal shows none of
//   their text either;
// - malformed sequences (a private marker or a digit out of place, bytes
//   above 0x7f, more than two intermediate bytes, more than kMaxKeptArgs
//   parameters) are dropped up to their final byte, and so is an escape
//   sequence with intermediate bytes that ends in [, ] or P (libvterm
//   begins a CSI, OSC or DCS there);
// - REP (CSI n b) goes to the caller, who knows the last character: libvterm
//   loops for ever on one that follows no character, or a combining
//   character that joined none (a pane printing ESC [ b first hung the
//   server);
// - DECRC (ESC 8) goes on its own, and the caller then brings the cursor back
//   onto the screen; DECSC (ESC 7) goes on its own too, and the caller saves
//   what libvterm does not (below);
// - an SGR that sets or clears an attribute libvterm 0.1.4 does not keep
//   (faint 2, concealed 8 and 28, overlined 53 and 55; the viewers' terminals
//   show them) goes on its own, and the caller is then given its attributes
//   to keep them itself;
// - a C0 control inside a sequence is passed on before it (terminals run it
//   in place; the sequence goes on around it), DEL inside one is dropped,
//   and CAN or SUB abandons it.
// Viewers are sent the pane's bytes as they came; only the emulator's input
// is filtered.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::serve {

class InputFilter {
 public:
  using Sink = std::function<void(std::string_view)>;
  // What only the caller can do, called in its place in the output.
  struct Hooks {
    // A REP (repeat the last character) of this count; without it, REP is
    // dropped.
    std::function<void(int)> repeat;
    // Right after DECRC (ESC 8) is written: libvterm restores a saved cursor
    // as it was, outside a screen that has shrunk since, and then writes
    // past its arrays of lines.
    std::function<void()> restored;
    // Right after DECSC (ESC 7) is written.
    std::function<void()> saved;
    // Right after an SGR that names an attribute libvterm does not keep is
    // written: the first parameter of each of its attributes, in order (0
    // for an empty one; a colour's values, the underline colour's too, are
    // not attributes of their own).
    std::function<void(const std::vector<uint32_t>&)> attributes;
  };

  // The attributes an SGR names that libvterm 0.1.4 reads past.
  static bool UnkeptAttribute(uint32_t code) {
    return code == 2 || code == 8 || code == 28 || code == 53 || code == 55;
  }

  // libvterm 0.1.4's CSI_ARGS_MAX: parameters and sub-parameters together.
  static constexpr int kMaxArgs = 16;
  static constexpr uint32_t kMaxValue = 65535;
  // A sequence with more parameters than this is dropped (no terminal
  // program writes one); up to it, it is kept in pieces of kMaxArgs.
  static constexpr int kMaxKeptArgs = 256;
  static constexpr int kMaxIntermediates = 2;

  // max_args below kMaxArgs lets a test check that the pieces a long
  // sequence is cut into mean what the whole did.
  explicit InputFilter(Sink sink, Hooks hooks = {}, int max_args = kMaxArgs);

  void Feed(std::string_view bytes);

 private:
  enum class State : uint8_t { kGround, kEscape, kCSI, kCSIIgnore, kString, kStringEscape };
  struct Arg {
    uint32_t value = 0;
    bool missing = true;
    bool sub = false;  // follows a ':'
  };

  void begin(size_t at);
  void detach(std::string_view in);
  void dropSequence(std::string_view in, size_t end);
  void finishEscape(std::string_view in, size_t end);
  void finishCSI(std::string_view in, size_t end);
  void passControl(std::string_view in, size_t at);
  void startCSI();
  void startString(std::string_view in, bool osc);
  size_t text(std::string_view in, size_t i);
  size_t utf8(std::string_view in, size_t i);
  size_t resumeHeld(std::string_view in);
  size_t csiParams(std::string_view in, size_t i);
  void csiByte(std::string_view in, size_t i);
  size_t sgrEnd(size_t i) const;
  size_t attributeEnd(size_t i) const;
  bool namesUnkeptAttribute();
  size_t colourEnd(size_t i) const;
  static bool isColour(const Arg& a, bool underline);
  void writeCSI(size_t first, size_t last);
  void writeBoundedCSI();

  Sink sink_;
  Hooks hooks_;
  int maxArgs_;
  State state_ = State::kGround;
  // The unwritten bytes of the current Feed start at pending_. The sequence
  // being parsed started at seqStart_ of this Feed's bytes while attached_;
  // a detached one (begun in an earlier Feed, or changed) is written anew
  // from what was parsed when it ends.
  size_t pending_ = 0;
  size_t seqStart_ = 0;
  bool attached_ = false;

  // The sequence being parsed.
  bool malformed_ = false;
  bool osc_ = false;
  char leader_ = 0;
  int intermediates_ = 0;
  std::array<char, kMaxIntermediates> intermediate_{};
  int args_ = 0;  // parameters begun, counting sub-parameters
  std::array<Arg, kMaxKeptArgs> arg_{};
  char final_ = 0;
  std::string out_;  // a rewritten sequence, reused
  std::vector<uint32_t> attributes_;  // for Hooks::attributes, reused
  // A character cut by the end of the last Feed.
  std::array<char, 4> held_{};
  size_t heldBytes_ = 0;
};

}  // namespace orvane::serve
