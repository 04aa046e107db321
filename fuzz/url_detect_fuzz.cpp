// Terminal output through the web-address detector, cut into chunks: each
// address it reports is new in the session, looks like one, and the window it
// searches stays bounded. The first byte picks where the chunks are cut.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "internal/broadcast/internal.h"

namespace bc = orvane::broadcast;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t step = 1 + (size_t{data[0]} * 37) % 5000;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  bc::URLDetector d;
  std::set<std::string> seen;
  for (size_t i = 0; i < in.size(); i += step) {
    for (const std::string& u : d.Feed(in.substr(i, step))) {
      if (!seen.insert(u).second) std::abort();
      if (u.rfind("http://", 0) != 0 && u.rfind("https://", 0) != 0) std::abort();
      if (u.size() < 17) std::abort();
      for (unsigned char c : u)
        if (c <= 0x20 || c == '"' || c == '<' || c == '>' || c == 0x1b) std::abort();
      (void)bc::classifyURL(u);
    }
    if (d.Window().size() > bc::kURLWindowMaxBytes) std::abort();
  }
  return 0;
}
