// Reading Claude Code's transcripts from the hook processes: per transcript a
// cursor file remembers how far it has been read, so each hook reads only what
// was appended since the previous one; and readers that pick the prompt, the
// assistant's text, tool-use ids and token usage out of transcript lines.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jsonutil/jsonutil.h"

namespace orvane::hooks {

using jsonutil::json;

// The stream's cursor directory and the files in it (cursors, stop-block counter).
inline constexpr mode_t kCursorDirMode = 0755;
inline constexpr mode_t kCursorFileMode = 0644;

// A line together with its newline may take at most this many bytes; a longer
// one is passed over whole and never decoded.
inline constexpr size_t kMaxTranscriptLineBytes = 256 * 1024;

// "<16 hex digits>.offset": the first 8 bytes of the SHA-256 of the path
// exactly as received.
std::string cursorFileName(std::string_view transcriptPath);

// The lines appended to the transcript since the stream's cursor for it, that
// are JSON objects whose "type" is a conversation kind, in file order; the
// cursor moves past every complete line read. An unterminated last line is
// left for the next call (Claude Code may be half-way through writing it).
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
