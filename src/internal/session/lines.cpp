/*
 * Reads newline-separated text from a descriptor in chunks and passes its lines to a callback,
 * keeping no more than one bounded line in memory. The opener yields a descriptor that the caller
 * must close. The scanner starts at the descriptor's current offset, so a resuming caller seeks
 * first and later adds the consumed count to that offset.
 */
#include "internal/session/lines.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace orvane::session {
namespace {

constexpr size_t kReadChunkBytes = 64 * 1024;
constexpr std::string_view kBlank = " \t\n\v\f\r";

}  // namespace

int OpenTranscript(const std::string& path) {
  // Without O_NONBLOCK, opening a FIFO would wait for a writer before the type check below could
  // refuse it.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st;
  int err = 0;
  if (fstat(fd, &st) != 0) err = errno;
  else if (S_ISDIR(st.st_mode)) err = EISDIR;
  else if (!S_ISREG(st.st_mode)) err = EINVAL;
  if (err != 0) {
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

LineScan ScanTranscriptLines(int fd, LastLine last, const std::function<bool(std::string_view)>& onLine) {
  LineScan scan;
  std::string line;
  int64_t rawLen = 0;  // bytes of the current line so far, as in the file
  bool overLong = false;
  // Hands the current line on; false when onLine asks to stop.
  auto finish = [&] {
    if (overLong) {
      ++scan.overLong;
      return true;
    }
    std::string_view text = line;
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (text.find_first_not_of(kBlank) == std::string_view::npos) return true;
    return onLine(text);
  };
  std::vector<char> buf(kReadChunkBytes);
  while (true) {
    ssize_t n = read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      scan.readErrno = errno;
      return scan;
    }
    if (n == 0) break;
    std::string_view chunk(buf.data(), static_cast<size_t>(n));
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      std::string_view part = chunk.substr(0, nl);
      rawLen += static_cast<int64_t>(part.size());
      if (!overLong) {
        // The 1 is the newline: 1048575 bytes of text still fit, 1048576 do not. rawLen keeps
        // counting after the text is dropped, so consumed stays exact.
        if (line.size() + part.size() + 1 > kMaxTranscriptLineBytes) {
          overLong = true;
          line.clear();
        } else {
          line.append(part);
        }
      }
      if (nl == std::string_view::npos) break;
      chunk.remove_prefix(nl + 1);
      if (!finish()) return scan;
      scan.consumed += rawLen + 1;
      line.clear();
      rawLen = 0;
      overLong = false;
    }
  }
  // Tests rawLen because line is empty after an over-long tail, which must still be counted.
  if (last == LastLine::kTake && rawLen > 0) finish();
  return scan;
}

}  // namespace orvane::session
