// A session file in the registry as another process (or a crash, or a user's
// editor) may have left it: reading it gives a record with a valid stream id
// or an error, and a record read back from what we write is the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz/support/scratch_home.h"
#include "internal/session/session.h"
#include "internal/util/util.h"
#include "jsonutil/jsonutil.h"

namespace types = orvane::types;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = orvane::fuzz::ScratchOrvaneDir() + "/sessions/fuzz.json";
  orvane::fuzz::WriteWhole(path, std::string_view(reinterpret_cast<const char*>(data), size));
  auto sf = orvane::session::ReadSessionFile(path);
  if (!sf) return 0;
  if (!orvane::util::ValidStreamID(sf->StreamID)) std::abort();
  const std::string text = orvane::jsonutil::Indented(types::ToJson(*sf));
  orvane::fuzz::WriteWhole(path, text);
  auto again = orvane::session::ReadSessionFile(path);
  if (!again || orvane::jsonutil::Indented(types::ToJson(*again)) != text) std::abort();
  return 0;
}
