// Reading Claude Code's transcripts from the hook processes: per transcript a
// cursor file remembers how far it has been read, so each hook reads only what
// was appended since the previous one; and readers that pick the prompt, the
// assistant's text, tool-use ids and token usage out of transcript lines.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jsonutil/jsonutil.h"

namespace orvane::hooks {

using jsonutil::json;

// The stream's cursor directory and the files in it (cursors, stop-block
// counter). The directory is private, as orvane's whole home is; a hook that
// creates the home first creates it so.
inline constexpr mode_t kCursorDirMode = 0700;
inline constexpr mode_t kCursorFileMode = 0644;

// "<16 hex digits>.offset": the first 8 bytes of the SHA-256 of the path
// exactly as received.
std::string cursorFileName(std::string_view transcriptPath);

// One message carries at most this many transcript lines and bytes of them, as
// `orvane sync` does: a transcript of hundreds of megabytes is never read
// into memory or posted whole (a server refuses such a body).
inline constexpr size_t kChunkMaxLines = 200;
inline constexpr size_t kChunkMaxBytes = 1 << 20;

// A bounded slice of what a transcript gained since the stream's cursor for
// it: the complete lines that are JSON objects whose "type" is a conversation
// kind, in file order. An unterminated last line is left for a later call
// (Claude Code may be half-way through writing it). Reading moves no cursor:
// commitTranscriptChunk does, once the lines are delivered or kept.
struct TranscriptChunk {
  std::string cursorPath;          // "" when the slice has no cursor (no path, no directory)
  int64_t start = 0;               // the cursor before the slice
  int64_t end = 0;                 // the cursor after it
  std::vector<json> lines;         // the kept lines, decoded
  std::vector<std::string> texts;  // or their text, when read as text
  bool more = false;               // a bound ended the slice before the last complete line
};
enum class LineForm { kDecoded, kText };
TranscriptChunk readTranscriptChunk(std::string_view streamId, const std::string& transcriptPath,
                                    LineForm form = LineForm::kDecoded);
// Moves the chunk's cursor past its lines (mode 0644; a failure is ignored).
void commitTranscriptChunk(const TranscriptChunk& chunk);

// readTranscriptChunk and commitTranscriptChunk at once: the kept lines of the
// next slice, the cursor moved past it.
std::vector<json> readTranscriptIncrement(std::string_view streamId, const std::string& transcriptPath);

// The text of the first non-empty text block of a user line, read from the
// start of the transcript; "" when there is none.
std::string readFirstUserPrompt(const std::string& transcriptPath);

// Sums of input_tokens, output_tokens, cache_read_input_tokens and
// cache_creation_input_tokens over the assistant lines' message.usage, or
// nothing when no line has a usage object. Claude Code writes one line per
// content block of an API response, each repeating that response's usage, so
// the usage of one message.id is counted once.
std::optional<json> extractUsageFromTranscript(const std::vector<json>& lines);

// The non-empty ids of the tool_use blocks of assistant lines, in order.
std::vector<std::string> extractToolUseIDs(const std::vector<json>& lines);

// The non-empty texts of the text blocks of assistant lines, joined by "\n".
std::string extractAssistantText(const std::vector<json>& lines);

}  // namespace orvane::hooks
