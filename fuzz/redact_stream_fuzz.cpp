// The frame-stream redactor on arbitrary bytes cut into arbitrary frames: it
// must not crash, must never give out more bytes than it took, and must give
// out everything once flushed (nothing lost, nothing grown). The first byte
// of the input picks where the frames are cut; the rest is the output.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/redact/redact.h"

namespace {

const orvane::redact::RedactorPtr& redactor() {
  // A secret value too, so the value prefix path runs.
  static const auto r = *orvane::redact::Redactor::Make({.secretValues = {"Zq9vL2pW8xYt"}});
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t step = 1 + data[0] % 64;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  orvane::redact::Stream s(redactor());
  size_t fed = 0, out = 0;
  for (size_t i = 0; i < in.size(); i += step) {
    std::string_view frame = in.substr(i, step);
    fed += frame.size();
    out += s.Feed(frame).size();
    if (out > fed) std::abort();
    // Now and then the hold time runs out between frames.
    if ((data[0] & 0x80) && (i / step) % 3 == 2) out += s.Flush().size();
    if (out > fed) std::abort();
  }
  out += s.Flush().size();
  if (out > fed || s.Holding()) std::abort();
  return 0;
}
