// The one reader of Claude Code's JSON-lines transcripts, shared by the hooks
// (which read what a transcript gained since their cursor), the transcript
// list and `orvane sync`. A transcript can be hundreds of megabytes and grows
// while Claude Code works, so it is streamed through one bounded line buffer
// and never loaded whole; a line longer than the limit (a huge tool result)
// is passed over and counted rather than ending the reading, so one such line
// cannot hide everything after it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace orvane::session {

// A transcript line together with its newline (and a carriage return before
// it) may take at most this many bytes.
inline constexpr size_t kMaxTranscriptLineBytes = 1 << 20;

// Opens a transcript for reading, a regular file only: a FIFO or a device
// would block or never end. -1 with errno set when it cannot be opened
// (EISDIR for a directory, EINVAL for anything else that is no regular file).
int OpenTranscript(const std::string& path);

// What to do with a last line that has no newline.
enum class LastLine {
  kLeave,  // it may still be being written: not handed on, not counted
  kTake,   // handed on (never counted in consumed: it may still grow)
};

struct LineScan {
  // The bytes of the lines passed (handed on, blank or over-long), newlines
  // and carriage returns included: added to the offset reading began at, it
  // lands on the start of the next line to read.
  int64_t consumed = 0;
  // Lines passed over for being longer than kMaxTranscriptLineBytes.
  int64_t overLong = 0;
  // The read error that ended reading; 0 at the end of the file.
  int readErrno = 0;
};

// Reads fd from its current offset to its end and calls onLine with each line
// that is not blank (white space only), without its newline and one carriage
// return before it. onLine returns false to stop; that line is not counted as
// consumed, so the next reading begins with it.
LineScan ScanTranscriptLines(int fd, LastLine last, const std::function<bool(std::string_view)>& onLine);

}  // namespace orvane::session
