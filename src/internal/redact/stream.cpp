// The stream redactor. Each Feed parses what it holds plus the new frame into
// the text a viewer sees, with a map back to the raw bytes. Escape sequences
// are taken out, also the ones that move the cursor: tmux redraws a long line
// that wraps as rows with a cursor move between them, and a secret cut so
// must still be found; hiding a little more where two unrelated rows happen
// to join is the lesser harm. The text is
// matched after a little context of what went out before, so a secret's
// name or prefix in the previous frame still counts; a tail that could begin
// a secret, and an escape sequence cut in two, are held back for the next
// frame. A key block that is still open when a frame ends carries over as
// state, since its body may run for many frames.
#include <algorithm>
#include <cstdint>

#include "internal/redact/internal.h"

namespace orvane::redact {

namespace {

// What went out before that is matched again with the next frame: more than
// any name or prefix that decides whether what follows is a secret.
constexpr size_t kContextBytes = 256;
// An escape sequence longer than this unfinished is not held for ever.
constexpr size_t kMaxEscapeBytes = 4096;
// A held tail never grows past this: it goes out as at a flush.
constexpr size_t kMaxHoldBytes = 64 << 10;
// Stands in for a key block's BEGIN line that went out in an earlier frame.
constexpr std::string_view kBlockOpen = "-----BEGIN PRIVATE KEY-----\n";
enum class Esc { kIncomplete, kDrop, kOSC };

struct EscResult {
  Esc kind;
  size_t len = 0;
  size_t payloadBegin = 0, payloadEnd = 0;  // OSC text, raw offsets
};

EscResult parseEscape(std::string_view raw, size_t i) {
  const size_t n = raw.size();
  if (i + 1 >= n) return {Esc::kIncomplete};
  const auto b = static_cast<unsigned char>(raw[i + 1]);
  if (b == '[') {
    size_t j = i + 2;
    while (j < n && raw[j] >= 0x30 && raw[j] <= 0x3f) ++j;
    while (j < n && raw[j] >= 0x20 && raw[j] <= 0x2f) ++j;
    if (j >= n) return {Esc::kIncomplete};
    const char f = raw[j];
    if (f < 0x40 || f > 0x7e) return {Esc::kDrop, j - i};  // broken off: the terminal drops it too
    return {Esc::kDrop, j - i + 1};
  }
  if (b == ']' || b == 'P' || b == '_' || b == '^' || b == 'X') {
    // A string up to ST (ESC \); an OSC may also end with BEL.
    for (size_t j = i + 2; j < n; ++j) {
      if (raw[j] == '\x07' && b == ']') return {Esc::kOSC, j - i + 1, i + 2, j};
      if (raw[j] == '\x1b') {
        if (j + 1 >= n) return {Esc::kIncomplete};
        if (raw[j + 1] == '\\') return {b == ']' ? Esc::kOSC : Esc::kDrop, j - i + 2, i + 2, j};
      }
    }
    return {Esc::kIncomplete};
  }
  if (b >= 0x20 && b <= 0x2f) {  // character set designations and the like
    size_t j = i + 1;
    while (j < n && raw[j] >= 0x20 && raw[j] <= 0x2f) ++j;
    if (j >= n) return {Esc::kIncomplete};
    return {Esc::kDrop, j - i + 1};
  }
  return {Esc::kDrop, 2};
}

struct Parsed {
  std::vector<uint32_t> map;  // text index (after what came before) -> raw offset
  size_t end;                 // raw bytes parsed; an unfinished escape starts here
  std::vector<Span> osc;      // raw spans of OSC text
};

// Bytes that go into the text as they are: printable ones and line ends.
inline bool plain(unsigned char c) {
  return c >= 0x20 ? c != 0x7f : (c == '\n' || c == '\r' || c == '\t' || c == '\v' || c == '\f');
}

// Appends the visible text of raw to text.
Parsed parse(std::string_view raw, bool final, std::string& text) {
  Parsed p;
  p.map.reserve(raw.size());
  p.end = raw.size();
  size_t i = 0;
  while (i < raw.size()) {
    size_t j = i;
    while (j < raw.size() && plain(static_cast<unsigned char>(raw[j]))) ++j;
    if (j > i) {
      text.append(raw.data() + i, j - i);
      const size_t at = p.map.size();
      p.map.resize(at + (j - i));
      for (size_t k = i; k < j; ++k) p.map[at + k - i] = static_cast<uint32_t>(k);
      i = j;
      continue;
    }
    if (raw[i] == '\x1b') {
      EscResult e = parseEscape(raw, i);
      if (e.kind == Esc::kIncomplete) {
        if (!final && raw.size() - i <= kMaxEscapeBytes) {
          p.end = i;
          break;
        }
        e = {Esc::kDrop, 1};  // never finished: a lone ESC
      }
      if (e.kind == Esc::kOSC) p.osc.push_back({e.payloadBegin, e.payloadEnd});
      i += e.len;
      continue;
    }
    ++i;  // other control characters show nothing
  }
  return p;
}

bool tokenChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '=' || c == '_' || c == '.' || c == '~' || c == '-';
}

}  // namespace

struct Stream::State {
  RedactorPtr r;
  std::string context;  // the last kContextBytes of text that went out, as it was
  std::string held;     // raw bytes not yet out
  bool inBlock = false;
  // A flush hid a secret up to its end; what continues it at the start of
  // the next frame is hidden too.
  bool continuing = false;

  std::string process(std::string_view frame, bool final);
};

std::string Stream::State::process(std::string_view frame, bool final) {
  std::string raw = std::move(held);
  held.clear();
  raw.append(frame);
  if (!r->Enabled()) return raw;

  Parsed p;
  std::string text;
  size_t off = 0, openBlock = 0, open = 0, hold = 0, rawHold = 0;
  std::vector<Span> spans;
  for (;;) {
    const std::string_view prefix = inBlock ? kBlockOpen : std::string_view();
    text.clear();
    text.reserve(prefix.size() + context.size() + raw.size());
    text.append(prefix).append(context);
    off = text.size();
    p = parse(raw, final, text);
    spans = r->Find(text, &openBlock);
    open = r->OpenTail(text);
    hold = text.size() - off;  // text index (from off) of the first held character
    if (!final) {
      if (open < text.size()) hold = std::min(hold, std::max(open, off) - off);
      if (openBlock != std::string_view::npos) {
        // Hold the unfinished line, which may become the END line.
        const size_t nl = text.find_last_of("\r\n");
        const size_t lineStart = nl == std::string::npos ? 0 : nl + 1;
        hold = std::min(hold, std::max(lineStart, off) - off);
      }
    }
    rawHold = std::min(hold < p.map.size() ? size_t{p.map[hold]} : p.end, p.end);
    if (final || raw.size() - rawHold <= kMaxHoldBytes) break;
    final = true;  // held too long a tail: out it goes, as at a flush
  }
  if (final && open < text.size()) {
    // Nothing more will show how it ends: hide it as far as it goes, and
    // what continues it at the start of the next frame.
    spans.push_back({std::max(open, off), text.size()});
  }
  if (continuing) {
    size_t k = 0;
    while (off + k < text.size() && tokenChar(text[off + k])) ++k;
    if (k) spans.push_back({off, off + k});
    if (off + k < text.size()) continuing = false;
  }
  if (final && open < text.size()) continuing = true;

  // The raw bytes to hide, in order.
  std::vector<Span> hide;
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
  uint64_t found = 0;
  for (const Span& s : spans) {
    const size_t b = std::max(s.begin, off), e = std::min(s.end, off + hold);
    if (b >= e) continue;
    if (s.begin >= off) ++found;
    for (size_t t = b - off; t < e - off; ++t) {
      const uint32_t m = p.map[t];
      if (!hide.empty() && hide.back().end == m)
        ++hide.back().end;
      else
        hide.push_back({m, m + 1u});
    }
  }
  AddCount(found);

  std::string out;
  if (hide.empty() && p.osc.empty()) {
    out.assign(raw, 0, rawHold);
  } else {
    std::vector<Span> merged = Merge(std::move(hide));
    // OSC text (titles, hyperlinks) reaches the viewer too: redacted as text.
    std::string emitted(raw, 0, rawHold);
    std::vector<std::pair<Span, std::string>> oscs;
    for (const Span& o : p.osc) {
      if (o.end > rawHold) break;
      std::string t = r->Text(std::string_view(raw).substr(o.begin, o.end - o.begin));
      if (t != std::string_view(raw).substr(o.begin, o.end - o.begin)) oscs.push_back({o, std::move(t)});
    }
    // Mask works front to back and may shorten, so apply the OSC changes
    // first (back to front, by raw offsets) and shift the hidden spans.
    for (auto it = oscs.rbegin(); it != oscs.rend(); ++it) {
      const Span& o = it->first;
      emitted.replace(o.begin, o.end - o.begin, it->second);
      const size_t shrink = (o.end - o.begin) - it->second.size();
      for (Span& s : merged) {
        if (s.begin >= o.end) {
          s.begin -= shrink;
          s.end -= shrink;
        }
      }
    }
    out = Mask(emitted, merged);
  }

  context.append(text, off, hold);
  if (context.size() > kContextBytes) context.erase(0, context.size() - kContextBytes);
  inBlock = openBlock != std::string_view::npos && openBlock < off + hold;
  held = raw.substr(rawHold);
  return out;
}

Stream::Stream(RedactorPtr r) : s_(std::make_unique<State>()) { s_->r = std::move(r); }
Stream::~Stream() = default;
Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&&) noexcept = default;

std::string Stream::Feed(std::string_view frame) { return s_->process(frame, false); }
std::string Stream::Flush() {
  if (s_->held.empty()) return {};
  return s_->process({}, true);
}
bool Stream::Holding() const { return !s_->held.empty(); }

}  // namespace orvane::redact
