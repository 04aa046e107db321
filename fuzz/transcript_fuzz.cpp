// A Claude Code transcript with any content, read the way the hooks read it:
// in bounded slices from the stream's cursor. Reading ends, every slice moves
// the cursor forward to a line's end within the file and within its bounds,
// no line is handed out twice, and the readers of the kept lines take any of
// them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unistd.h>

#include "fuzz/support/scratch_home.h"
#include "internal/hooks/transcript.h"

namespace hooks = orvane::hooks;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string dir = orvane::fuzz::ScratchOrvaneDir();
  static const std::string path = dir + "/transcript.jsonl";
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  orvane::fuzz::WriteWhole(path, in);
  // A fresh cursor for every input.
  unlink((dir + "/transcripts/fuzz/" + hooks::cursorFileName(path)).c_str());

  int64_t cursor = 0;
  for (int slices = 0;; ++slices) {
    if (slices > 1 + static_cast<int>(size)) std::abort();  // no progress
    hooks::TranscriptChunk c = hooks::readTranscriptChunk("fuzz", path);
    if (c.cursorPath.empty()) std::abort();
    if (c.start != cursor || c.end < c.start || c.end > static_cast<int64_t>(size)) std::abort();
    if (c.end > 0 && in[static_cast<size_t>(c.end) - 1] != '\n') std::abort();
    if (c.lines.size() > hooks::kChunkMaxLines) std::abort();
    if (c.more && c.end == c.start) std::abort();
    (void)hooks::extractUsageFromTranscript(c.lines);
    (void)hooks::extractToolUseIDs(c.lines);
    (void)hooks::extractAssistantText(c.lines);
    hooks::commitTranscriptChunk(c);
    cursor = c.end;
    if (!c.more) break;
  }
  (void)hooks::readFirstUserPrompt(path);
  return 0;
}
