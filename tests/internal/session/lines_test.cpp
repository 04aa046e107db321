/*
 * Checks how a transcript is split into lines and how a later read picks up where an earlier one
 * stopped. scanFile opens the path, seeks to an offset and collects the lines its callback
 * accepts, together with the scan's own result. The consumed count is relative to that offset, so
 * a caller that reads on adds the counts of earlier reads. The last group checks which kinds of
 * file can be opened at all.
 */
#include "internal/session/lines.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include "support/sandbox.h"

namespace orvane::session {
namespace {

struct Read {
  std::vector<std::string> lines;
  LineScan scan;
};

// Scans the file from offset; stopAfter > 0 makes onLine refuse the line after
// that many were taken.
Read scanFile(const std::string& path, LastLine last, int64_t offset = 0, size_t stopAfter = 0) {
  Read r;
  int fd = OpenTranscript(path);
  EXPECT_GE(fd, 0) << path;
  // EXPECT_GE only records the failure, so the helper has to leave here before it seeks on or
  // closes an invalid descriptor.
  if (fd < 0) return r;
  EXPECT_EQ(lseek(fd, offset, SEEK_SET), offset);
  r.scan = ScanTranscriptLines(fd, last, [&](std::string_view line) {
    // The test comes before the line is stored, so a refused line is neither in lines nor part of
    // the consumed bytes.
    if (stopAfter > 0 && r.lines.size() == stopAfter) return false;
    r.lines.emplace_back(line);
    return true;
  });
  close(fd);
  return r;
}

TEST(TranscriptLines, Table) {
  constexpr size_t kMax = kMaxTranscriptLineBytes;
  const std::string longest(kMax - 1, 'a');  // with its newline, exactly the limit
  const std::string over(kMax, 'b');         // with its newline, one byte over
  // consumed runs to the end of the last newline passed, so "a\nb" gives 2 whether or not "b" is
  // taken. Skipped lines count too: a line of kMax bytes between "a\n" and "z\n" gives 2 + (kMax +
  // 1) + 2 = kMax + 5.
  struct Case {
    std::string name, text;
    LastLine last;
    std::vector<std::string> want;
    int64_t consumed;
    int64_t overLong;
  } cases[] = {
      {"plain", "a\nb\n", LastLine::kLeave, {"a", "b"}, 4, 0},
      {"last line without newline taken", "a\nb", LastLine::kTake, {"a", "b"}, 2, 0},
      {"last line without newline left", "a\nb", LastLine::kLeave, {"a"}, 2, 0},
      {"crlf", "a\r\nb\r\n", LastLine::kLeave, {"a", "b"}, 6, 0},
      {"crlf last line taken", "a\r\nb\r", LastLine::kTake, {"a", "b"}, 3, 0},
      {"only the carriage return before the newline goes", "a\r\r\n", LastLine::kLeave, {"a\r"}, 4, 0},
      {"blank and white lines passed", "\n  \n\t\r\na\n \n", LastLine::kLeave, {"a"}, 11, 0},
      {"kept untrimmed", " a \n", LastLine::kLeave, {" a "}, 4, 0},
      {"empty file", "", LastLine::kTake, {}, 0, 0},
      {"line exactly at the limit", longest + "\nz\n", LastLine::kLeave, {longest, "z"},
       static_cast<int64_t>(kMax) + 2, 0},
      {"last line at the limit taken", longest, LastLine::kTake, {longest}, 0, 0},
      {"one byte over: skipped, counted, reading goes on", "a\n" + over + "\nz\n", LastLine::kLeave, {"a", "z"},
       static_cast<int64_t>(kMax) + 5, 1},
      {"the carriage return counts toward the limit", longest + "\r\nz\n", LastLine::kLeave, {"z"},
       static_cast<int64_t>(kMax) + 3, 1},
      {"over-long last line taken is counted", "a\n" + over, LastLine::kTake, {"a"}, 2, 1},
      {"over-long last line left is not counted yet", "a\n" + over, LastLine::kLeave, {"a"}, 2, 0},
      {"several over-long lines", over + "\n" + over + over + "\n", LastLine::kLeave, {},
       3 * static_cast<int64_t>(kMax) + 2, 2},
  };
  testsupport::Sandbox sb;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Read r = scanFile(sb.WriteFile("t.jsonl", c.text), c.last);
    EXPECT_EQ(r.lines, c.want);
    EXPECT_EQ(r.scan.consumed, c.consumed);
    EXPECT_EQ(r.scan.overLong, c.overLong);
    EXPECT_EQ(r.scan.readErrno, 0);
  }
}

TEST(TranscriptLines, StoppingLeavesTheRefusedLineForTheNextRead) {
  testsupport::Sandbox sb;
  std::string path = sb.WriteFile("t.jsonl", "one\r\ntwo\nthree\n");
  Read first = scanFile(path, LastLine::kLeave, 0, 1);
  EXPECT_EQ(first.lines, std::vector<std::string>{"one"});
  // "one" with its carriage return and newline is 5 bytes, so the next read starts on the "t" of
  // "two".
  EXPECT_EQ(first.scan.consumed, 5);
  Read rest = scanFile(path, LastLine::kLeave, first.scan.consumed);
  EXPECT_EQ(rest.lines, (std::vector<std::string>{"two", "three"}));
}

TEST(TranscriptLines, AGrowingFileIsReadOnFromWhereTheLastCompleteLineEnded) {
  testsupport::Sandbox sb;
  std::string path = sb.WriteFile("t.jsonl", "{\"n\":1}\n{\"n\":");
  Read first = scanFile(path, LastLine::kLeave);
  EXPECT_EQ(first.lines, std::vector<std::string>{"{\"n\":1}"});
  EXPECT_EQ(first.scan.consumed, 8);

  // The half-written line is finished, and an over-long one begun and ended.
  std::ofstream(path, std::ios::app) << "2}\n" << std::string(kMaxTranscriptLineBytes, 'x');
  // This read starts at byte 8 and takes another 8 bytes, the finished line with its newline. The
  // run of x has no newline yet, so it is left and not counted.
  Read second = scanFile(path, LastLine::kLeave, first.scan.consumed);
  EXPECT_EQ(second.lines, std::vector<std::string>{"{\"n\":2}"});
  EXPECT_EQ(second.scan.overLong, 0);
  std::ofstream(path, std::ios::app) << "\n{\"n\":3}\n";
  // Starts at 8 + 8 = 16, the first x. The run now has its newline, so it is counted here, and
  // just once over the three reads.
  Read third = scanFile(path, LastLine::kLeave, first.scan.consumed + second.scan.consumed);
  EXPECT_EQ(third.lines, std::vector<std::string>{"{\"n\":3}"});
  EXPECT_EQ(third.scan.overLong, 1);
}

TEST(OpenTranscript, OnlyRegularFiles) {
  testsupport::Sandbox sb;
  std::string fifo = sb.Path("fifo.jsonl");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // A plain read-only open() accepts a directory, and on a FIFO it waits for a writer. The
  // expected EISDIR and EINVAL therefore need handling beyond a bare open().
  struct Case {
    std::string path;
    int wantErrno;  // 0: opens
  } cases[] = {
      {sb.WriteFile("ok.jsonl", "{}\n"), 0},
      {sb.Path("missing.jsonl"), ENOENT},
      {sb.Path(""), EISDIR},
      {fifo, EINVAL},  // without a writer: must not block
  };
  for (const auto& c : cases) {
    // Cleared so that a value left by an earlier case cannot satisfy the errno check.
    errno = 0;
    int fd = OpenTranscript(c.path);
    if (c.wantErrno == 0) {
      EXPECT_GE(fd, 0) << c.path;
      if (fd >= 0) close(fd);
    } else {
      EXPECT_EQ(fd, -1) << c.path;
      EXPECT_EQ(errno, c.wantErrno) << c.path;
    }
  }
}

}  // namespace
}  // namespace orvane::session
