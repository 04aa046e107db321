#include "internal/serve/input_filter.h"

#include <algorithm>
#include <cstring>

namespace orvane::serve {
namespace {

constexpr unsigned char kESC = 0x1b;
constexpr unsigned char kCAN = 0x18;
constexpr unsigned char kSUB = 0x1a;
constexpr unsigned char kBEL = 0x07;
constexpr unsigned char kDEL = 0x7f;

bool isFinal(unsigned char c) { return c >= 0x40 && c <= 0x7e; }

constexpr std::string_view kReplacement = "\xef\xbf\xbd";  // U+FFFD

// The length of the UTF-8 sequence a byte begins; 0 for one that begins none.
size_t utf8Length(unsigned char lead) {
  if (lead >= 0xc2 && lead <= 0xdf) return 2;
  if (lead >= 0xe0 && lead <= 0xef) return 3;
  if (lead >= 0xf0 && lead <= 0xf4) return 4;
  return 0;
}

// Whether byte d may stand at position at (1..3) of a sequence begun by lead:
// no overlong forms, surrogates or code points past U+10FFFF.
bool continues(unsigned char lead, size_t at, unsigned char d) {
  unsigned char lo = 0x80, hi = 0xbf;
  if (at == 1 && lead == 0xe0) lo = 0xa0;
  if (at == 1 && lead == 0xed) hi = 0x9f;
  if (at == 1 && lead == 0xf0) lo = 0x90;
  if (at == 1 && lead == 0xf4) hi = 0x8f;
  return d >= lo && d <= hi;
}

// U+0080..U+009F: libvterm gives these a width of -1 and moves the cursor
// back, to a column before the first.
bool isC1(unsigned char lead, unsigned char second) { return lead == 0xc2 && second <= 0x9f; }
bool isIntermediate(unsigned char c) { return c >= 0x20 && c <= 0x2f; }

}  // namespace

InputFilter::InputFilter(Sink sink, Hooks hooks, int max_args)
    : sink_(std::move(sink)), hooks_(std::move(hooks)), maxArgs_(std::clamp(max_args, 1, kMaxArgs)) {}

void InputFilter::begin(size_t at) {
  seqStart_ = at;
  attached_ = true;
  malformed_ = false;
  intermediates_ = 0;
  state_ = State::kEscape;
}

// The bytes before the sequence go out now; the sequence itself, if kept, is
// written from what was parsed.
void InputFilter::detach(std::string_view in) {
  if (!attached_) return;
  if (seqStart_ > pending_) sink_(in.substr(pending_, seqStart_ - pending_));
  attached_ = false;
}

void InputFilter::dropSequence(std::string_view in, size_t end) {
  detach(in);
  pending_ = end + 1;
  state_ = State::kGround;
}

// A sequence still attached stays in the run that goes out as it came.
void InputFilter::finishEscape(std::string_view in, size_t end) {
  state_ = State::kGround;
  const bool restore = final_ == '8' && intermediates_ == 0;
  const bool save = final_ == '7' && intermediates_ == 0 && hooks_.saved;
  // On its own, so the caller can look at the cursor, or the pen, right after.
  if (restore || save) detach(in);
  if (attached_) return;
  out_.assign(1, static_cast<char>(kESC));
  out_.append(intermediate_.data(), static_cast<size_t>(intermediates_));
  out_ += final_;
  sink_(out_);
  pending_ = end + 1;
  if (restore && hooks_.restored) hooks_.restored();
  if (save) hooks_.saved();
}

void InputFilter::finishCSI(std::string_view in, size_t end) {
  state_ = State::kGround;
  if (final_ == 'b' && !leader_ && intermediates_ == 0) {
    detach(in);
    pending_ = end + 1;
    const Arg& n = arg_[0];
    if (hooks_.repeat) hooks_.repeat(n.missing || n.value == 0 ? 1 : static_cast<int>(std::min(n.value, kMaxValue)));
    return;
  }
  if (final_ == 'm' && !leader_ && intermediates_ == 0) {
    // libvterm reads the values of a colour cut short by the end of the
    // sequence from whatever the last longer sequence left in its array (or
    // past the array's end): the colour is dropped.
    size_t whole = 0;
    for (size_t i = 0, e; i < static_cast<size_t>(args_) && (e = sgrEnd(i)) <= static_cast<size_t>(args_); i = e)
      whole = e;
    if (whole < static_cast<size_t>(args_)) {
      detach(in);
      args_ = static_cast<int>(whole);
    }
    // On its own, so the caller keeps what it sets at this point of the output.
    if (hooks_.attributes && namesUnkeptAttribute()) {
      detach(in);
      out_.clear();
      writeBoundedCSI();
      if (!out_.empty()) sink_(out_);
      pending_ = end + 1;
      hooks_.attributes(attributes_);
      return;
    }
  }
  if (attached_) return;
  out_.clear();
  writeBoundedCSI();
  if (!out_.empty()) sink_(out_);
  pending_ = end + 1;
}

// Reads the SGR's attributes into attributes_; true when one is of those
// libvterm does not keep.
bool InputFilter::namesUnkeptAttribute() {
  attributes_.clear();
  bool unkept = false;
  for (size_t i = 0; i < static_cast<size_t>(args_); i = attributeEnd(i)) {
    const uint32_t code = arg_[i].missing ? 0 : arg_[i].value;
    attributes_.push_back(code);
    unkept = unkept || UnkeptAttribute(code);
  }
  return unkept;
}

void InputFilter::passControl(std::string_view in, size_t at) {
  detach(in);
  sink_(in.substr(at, 1));
}

void InputFilter::startCSI() {
  state_ = State::kCSI;
  leader_ = 0;
  intermediates_ = 0;
  args_ = 1;
  arg_[0] = Arg{};
}

void InputFilter::startString(std::string_view in, bool osc) {
  detach(in);
  state_ = State::kString;
  osc_ = osc;
}

// What libvterm reads as one attribute: a colour takes the parameters after
// it whichever way they are separated (38;5;n, 38;2;r;g;b, 38:5:n), and
// sub-parameters left over after any attribute are skipped with it. Past
// args_ when the sequence ends before the colour does.
size_t InputFilter::sgrEnd(size_t i) const {
  const size_t count = static_cast<size_t>(args_);
  size_t j = i + 1;
  if (isColour(arg_[i], false)) {
    j = colourEnd(i);
    if (j > count) return j;
  }
  while (j < count && arg_[j].sub) ++j;
  return j;
}

// Where a colour that starts at i ends: after its kind, and one value for
// kind 5 or three for kind 2.
size_t InputFilter::colourEnd(size_t i) const {
  const size_t count = static_cast<size_t>(args_);
  if (i + 1 >= count) return i + 2;  // no kind
  const Arg& kind = arg_[i + 1];
  return i + 2 + (kind.missing ? 0 : kind.value == 5 ? 1 : kind.value == 2 ? 3 : 0);
}

// Where the attribute at i ends as a terminal reads it: an underline colour
// (58) takes its values too, though libvterm 0.1.4 reads them as attributes.
size_t InputFilter::attributeEnd(size_t i) const {
  const size_t count = static_cast<size_t>(args_);
  size_t end = sgrEnd(i);
  if (isColour(arg_[i], true))
    for (const size_t colour = std::min(colourEnd(i), count); end < colour;) end = sgrEnd(end);
  return end;
}

bool InputFilter::isColour(const Arg& a, bool underline) {
  return !a.missing && (a.value == 38 || a.value == 48 || (underline && a.value == 58));
}

void InputFilter::writeCSI(size_t first, size_t last) {
  out_ += "\x1b[";
  if (leader_) out_ += leader_;
  for (size_t k = first; k < last; ++k) {
    if (k > first) out_ += arg_[k].sub ? ':' : ';';
    if (!arg_[k].missing) {
      char digits[8];
      char* end = digits + sizeof digits;
      char* p = end;
      uint32_t v = std::min(arg_[k].value, kMaxValue);
      do *--p = static_cast<char>('0' + v % 10);
      while ((v /= 10) != 0);
      out_.append(p, end);
    }
  }
  out_.append(intermediate_.data(), static_cast<size_t>(intermediates_));
  out_ += final_;
}

void InputFilter::writeBoundedCSI() {
  const size_t count = static_cast<size_t>(args_), most = static_cast<size_t>(maxArgs_);
  if (count == 0) return;  // an SGR of nothing but a colour cut short
  if (count <= most) return writeCSI(0, count);
  // A parameter with its sub-parameters is one thing to every command.
  auto paramEnd = [&](size_t i) {
    for (++i; i < count && arg_[i].sub; ++i) {
    }
    return i;
  };
  const bool sgr = final_ == 'm' && !leader_ && intermediates_ == 0;
  const bool modes = (final_ == 'h' || final_ == 'l') && intermediates_ == 0;
  if (!sgr && !modes) {
    // Other commands: the leading whole parameters that fit, or nothing.
    size_t end = 0;
    for (size_t e = paramEnd(0); e <= most; e = paramEnd(e)) {
      end = e;
      if (e == count) break;
    }
    if (end > 0) writeCSI(0, end);
    return;
  }
  // Each attribute or mode acts alone: pieces of at most `most` parameters,
  // cut between them. One that alone is longer than a piece is dropped.
  // An underline colour (58, read as 38 is by later versions of libvterm;
  // 0.1.4 reads its values as attributes of their own) is not cut either.
  size_t first = 0;
  for (size_t i = 0; i < count;) {
    const size_t end = sgr ? attributeEnd(i) : paramEnd(i);
    if (end - i > most) {
      if (i > first) writeCSI(first, i);
      first = end;
    } else if (end - first > most) {
      writeCSI(first, i);
      first = i;
    }
    i = end;
  }
  if (count > first) writeCSI(first, count);
}

void InputFilter::Feed(std::string_view in) {
  pending_ = 0;
  const size_t n = in.size();
  size_t i = heldBytes_ > 0 ? resumeHeld(in) : 0;
  while (i < n) {
    if (state_ == State::kCSI && (i = csiParams(in, i)) == n) break;
    const auto c = static_cast<unsigned char>(in[i]);
    switch (state_) {
      case State::kGround:
        i = text(in, i);
        if (i < n) begin(i++);
        break;
      case State::kString:
        if (c == kESC) {
          state_ = State::kStringEscape;
        } else if (c == kCAN || c == kSUB) {
          pending_ = i;  // passed on as in ground
          state_ = State::kGround;
          continue;
        } else if (c == kBEL && osc_) {
          pending_ = i + 1;
          state_ = State::kGround;
        }
        ++i;
        break;
      case State::kStringEscape:
        if (c == '\\') {
          pending_ = i + 1;
          state_ = State::kGround;
          ++i;
          break;
        }
        // The ESC ended the string and begins a sequence of its own.
        begin(i);
        attached_ = false;
        continue;
      case State::kEscape:
      case State::kCSI:
      case State::kCSIIgnore:
        if (c == kESC) {
          // A new sequence; the unfinished one is dropped.
          detach(in);
          pending_ = i;
          begin(i++);
          break;
        }
        if (c == kCAN || c == kSUB) {
          detach(in);
          pending_ = i;
          state_ = State::kGround;
          continue;
        }
        if (c < 0x20) {
          passControl(in, i++);
          break;
        }
        if (c == kDEL) {
          detach(in);
          ++i;
          break;
        }
        if (state_ == State::kEscape) {
          if (isIntermediate(c)) {
            if (intermediates_ < kMaxIntermediates) intermediate_[static_cast<size_t>(intermediates_++)] = static_cast<char>(c);
            else malformed_ = true;
            ++i;
          } else if (c < 0x80) {
            if (intermediates_ == 0 && c == '[') startCSI();
            else if (intermediates_ == 0 && c == ']') startString(in, true);
            else if (intermediates_ == 0 && (c == 'P' || c == 'X' || c == '^' || c == '_')) startString(in, false);
            // libvterm begins a CSI, OSC or DCS at [, ] or P even after
            // intermediate bytes (terminals end the escape sequence there).
            else if ((intermediates_ == 0 && c == '\\') || malformed_ ||
                     (intermediates_ > 0 && (c == '[' || c == ']' || c == 'P')))
              dropSequence(in, i);
            else {
              final_ = static_cast<char>(c);
              finishEscape(in, i);
            }
            ++i;
          } else {
            // Not a sequence after all: the ESC is dropped, the byte is text.
            detach(in);
            pending_ = i;
            state_ = State::kGround;
          }
          break;
        }
        if (state_ == State::kCSIIgnore) {
          if (isFinal(c)) dropSequence(in, i);
          ++i;
          break;
        }
        csiByte(in, i++);
        break;
    }
  }
  if (state_ == State::kGround) {
    if (pending_ < n) sink_(in.substr(pending_));
  } else {
    detach(in);
  }
}

// Digits and separators, the bulk of a sequence, in a loop of their own.
// Text up to the next ESC: ASCII goes as it is, eight bytes at a time; UTF-8
// is checked character by character (see text's use in the header).
size_t InputFilter::text(std::string_view in, size_t i) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  const size_t n = in.size();
  while (i < n) {
    for (uint64_t w; i + 8 <= n; i += 8) {
      std::memcpy(&w, in.data() + i, 8);
      const uint64_t esc = w ^ (kOnes * kESC);
      if (((w | ((esc - kOnes) & ~esc)) & kHigh) != 0) break;
    }
    // The word that stopped it, byte by byte.
    const size_t stop = std::min(n, i + 8);
    for (; i < stop; ++i) {
      const auto c = static_cast<unsigned char>(in[i]);
      if (c == kESC) return i;
      if (c >= 0x80) break;
    }
    if (i < stop) i = utf8(in, i);
  }
  return n;
}

// One character from a byte above 0x7f: a whole, well-formed one goes as it
// is; one cut by the end of the Feed is held for the next; a C1 control is
// dropped; anything else becomes U+FFFD.
size_t InputFilter::utf8(std::string_view in, size_t i) {
  const auto lead = static_cast<unsigned char>(in[i]);
  const size_t len = utf8Length(lead), n = in.size();
  size_t k = 1;
  while (k < len && i + k < n && continues(lead, k, static_cast<unsigned char>(in[i + k]))) ++k;
  const bool whole = len > 0 && k == len;
  if (whole && !isC1(lead, static_cast<unsigned char>(in[i + 1]))) return i + len;
  if (i > pending_) sink_(in.substr(pending_, i - pending_));
  pending_ = i + k;
  if (whole) return i + k;  // a C1 control, dropped
  if (len > 0 && i + k == n) {
    in.substr(i).copy(held_.data(), k);
    heldBytes_ = k;
  } else {
    sink_(kReplacement);
  }
  return i + k;
}

// A character held from the last Feed, finished (or not) by this one's first
// bytes; returns where this one's own bytes begin.
size_t InputFilter::resumeHeld(std::string_view in) {
  const auto lead = static_cast<unsigned char>(held_[0]);
  const size_t len = utf8Length(lead);
  size_t j = 0;
  while (heldBytes_ < len && j < in.size() && continues(lead, heldBytes_, static_cast<unsigned char>(in[j])))
    held_[heldBytes_++] = in[j++];
  if (heldBytes_ < len && j == in.size()) {
    pending_ = j;
    return j;  // held still
  }
  if (heldBytes_ < len) sink_(kReplacement);
  else if (!isC1(lead, static_cast<unsigned char>(held_[1]))) sink_(std::string_view(held_.data(), heldBytes_));
  heldBytes_ = 0;
  pending_ = j;
  return j;
}

size_t InputFilter::csiParams(std::string_view in, size_t i) {
  if (intermediates_ != 0) return i;  // then they are out of place
  Arg* a = &arg_[static_cast<size_t>(args_ - 1)];
  for (; i < in.size(); ++i) {
    const auto c = static_cast<unsigned char>(in[i]);
    if (static_cast<unsigned>(c - '0') < 10u) {
      a->missing = false;
      if (a->value <= kMaxValue) {
        a->value = a->value * 10 + (c - '0');
        if (a->value > kMaxValue) detach(in);  // written clamped
      }
    } else if (c == ';' || c == ':') {
      if (args_ == kMaxKeptArgs) {
        state_ = State::kCSIIgnore;
        return i + 1;
      }
      a = &arg_[static_cast<size_t>(args_++)];
      *a = Arg{.sub = c == ':'};
      if (args_ > maxArgs_) detach(in);
    } else {
      break;
    }
  }
  return i;
}

// Any other byte of a control sequence but a control.
void InputFilter::csiByte(std::string_view in, size_t i) {
  const auto c = static_cast<unsigned char>(in[i]);
  if (c >= '<' && c <= '?' && args_ == 1 && arg_[0].missing && !leader_ && intermediates_ == 0) {
    leader_ = static_cast<char>(c);
  } else if (isIntermediate(c) && intermediates_ < kMaxIntermediates) {
    intermediate_[static_cast<size_t>(intermediates_++)] = static_cast<char>(c);
  } else if (isFinal(c)) {
    final_ = static_cast<char>(c);
    finishCSI(in, i);
  } else {
    state_ = State::kCSIIgnore;
  }
}

}  // namespace orvane::serve
