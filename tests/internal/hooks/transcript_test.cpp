/*
 * Tests how hooks read a JSON Lines transcript that is still growing and what they extract from
 * its lines. An incremental read starts at the byte offset in a cursor file, returns the
 * conversation lines completed since, and stores the new offset; the cursor belongs to one stream
 * and one transcript path. The tests therefore run reads and appends in a set order and check the
 * lines and the cursor text after them. The extraction functions are pure and get parsed lines
 * directly, while the stop-block counter is a second small file in the stream's cursor directory.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "internal/hooks/internal.h"
#include "internal/hooks/transcript.h"
#include "internal/session/lines.h"
#include "internal/session/session.h"
#include "support/sandbox.h"

namespace fs = std::filesystem;

namespace orvane::hooks {
namespace {

constexpr char kStream[] = "strm0001";

json parse(const std::string& text) { return json::parse(text); }

// Binary mode keeps the byte count equal to the text's length, which the offset checks rely on.
// The temporary stream closes at the end of the statement, so the bytes are in the file before the
// next read.
void append(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::app | std::ios::binary) << text;
}

std::string cursorPath(const std::string& transcript) {
  return *session::TranscriptCursorDir(kStream) + "/" + cursorFileName(transcript);
}

// A line without a type shows up as "?" rather than vanishing, so a wrongly kept line is visible
// in the comparison.
std::vector<std::string> types(const std::vector<json>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(l.value("type", std::string("?")));
  return out;
}

TEST(CursorFileName, FirstEightBytesOfTheSha256OfThePathAsReceived) {
  // sha256("abc") = ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad
  EXPECT_EQ(cursorFileName("abc"), "ba7816bf8f01cfea.offset");
  // No normalisation: a different spelling of the same file is another cursor.
  EXPECT_NE(cursorFileName("/tmp/t.jsonl"), cursorFileName("/tmp//t.jsonl"));
}

TEST(TranscriptIncrement, KeepsConversationLinesAndAdvancesOverAllOthers) {
  testsupport::Sandbox sb;
  // kept tells whether the line should be returned. Lines that are dropped, including malformed
  // ones and the empty one, still have to move the cursor.
  struct Case {
    std::string line;
    bool kept;
  };
  const std::vector<Case> cases = {
      {R"({"type":"user","message":{"content":"hi"}})", true},
      {R"({"type":"assistant","message":{"id":"m"}})", true},
      {R"({"type":"tool_use"})", true},
      {R"({"type":"tool_result"})", true},
      {R"({"type":"thinking"})", true},
      {R"({"type":"result"})", true},
      {R"({"type":"summary","summary":"s"})", false},
      {R"({"type":"system"})", false},
      {R"({"type":7})", false},
      {R"({"message":{}})", false},
      {R"(["type","user"])", false},
      {R"(not json)", false},
      {"", false},
  };
  std::string text;
  std::vector<json> want;
  for (const auto& c : cases) {
    // Every case ends in a newline, so all of them count as complete and the expected cursor is
    // simply the size of the whole text.
    text += c.line + "\n";
    if (c.kept) want.push_back(parse(c.line));
  }
  std::string t = sb.WriteFile("t.jsonl", text);
  EXPECT_EQ(readTranscriptIncrement(kStream, t), want);
  EXPECT_EQ(testsupport::ReadFile(cursorPath(t)), std::to_string(text.size()));
  struct stat st;
  ASSERT_EQ(stat(cursorPath(t).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(TranscriptIncrement, EachCallReturnsOnlyWhatWasAppendedSince) {
  testsupport::Sandbox sb;
  std::string t = sb.WriteFile("t.jsonl", R"({"type":"user","n":1})" "\n");
  EXPECT_EQ(types(readTranscriptIncrement(kStream, t)), std::vector<std::string>{"user"});
  std::string before = testsupport::ReadFile(cursorPath(t));

  EXPECT_TRUE(readTranscriptIncrement(kStream, t).empty()) << "nothing new";
  // A read that finds nothing new must leave the offset as it was, or the next append would be
  // missed or returned twice.
  EXPECT_EQ(testsupport::ReadFile(cursorPath(t)), before);

  // The system line sits between two kept ones: it is left out of the result, but its bytes are
  // part of the final offset.
  append(t, R"({"type":"assistant","n":2})" "\n" R"({"type":"system"})" "\n" R"({"type":"user","n":3})" "\n");
  auto lines = readTranscriptIncrement(kStream, t);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["n"], 2);
  EXPECT_EQ(lines[1]["n"], 3);
  EXPECT_EQ(testsupport::ReadFile(cursorPath(t)), std::to_string(fs::file_size(t)));
}

TEST(TranscriptIncrement, UnterminatedLastLineWaitsUntilItIsComplete) {
  testsupport::Sandbox sb;
  std::string first = R"({"type":"user","n":1})" "\n";
  // The second line breaks off after its "n" key. The cursor has to stop at 22, the 21 bytes of
  // the first line plus its newline, so that the broken line is read again from its start.
  std::string t = sb.WriteFile("t.jsonl", first + R"({"type":"assistant","n")");
  EXPECT_EQ(types(readTranscriptIncrement(kStream, t)), std::vector<std::string>{"user"});
  EXPECT_EQ(testsupport::ReadFile(cursorPath(t)), std::to_string(first.size()));

  // Completes the line begun above. Reading resumes at byte 22, so both halves arrive as one JSON
  // object.
  append(t, ":2}\n");
  auto lines = readTranscriptIncrement(kStream, t);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], parse(R"({"type":"assistant","n":2})"));
}

TEST(TranscriptIncrement, CarriageReturnsAreCountedInTheOffset) {
  testsupport::Sandbox sb;
  // Each line is 21 bytes plus CR and LF, so the cursor must reach 46. Counting lines without
  // their carriage returns would give 44.
  std::string t = sb.WriteFile("t.jsonl", "{\"type\":\"user\",\"n\":1}\r\n{\"type\":\"user\",\"n\":2}\r\n");
  EXPECT_EQ(readTranscriptIncrement(kStream, t).size(), 2u);
  EXPECT_EQ(testsupport::ReadFile(cursorPath(t)), std::to_string(fs::file_size(t)));

  append(t, "{\"type\":\"assistant\",\"n\":3}\r\n");
  auto lines = readTranscriptIncrement(kStream, t);
  ASSERT_EQ(lines.size(), 1u) << "the next read starts exactly at the new line";
  EXPECT_EQ(lines[0]["n"], 3);
}

TEST(TranscriptIncrement, OverLongLineIsPassedOverAndReadingGoesOn) {
  testsupport::Sandbox sb;
  // Exactly at the limit with its newline: still read.
  std::string atLimit = R"({"type":"user","pad":")";
  // The 3 leaves room for the closing quote, the brace and the newline, which brings the line to
  // the limit exactly.
  atLimit += std::string(session::kMaxTranscriptLineBytes - atLimit.size() - 3, 'a') + "\"}";
  ASSERT_EQ(atLimit.size() + 1, session::kMaxTranscriptLineBytes);
  // The padding alone is as long as the limit; the 22 bytes before it and the 2 after it push the
  // line over.
  std::string tooLong = R"({"type":"user","pad":")" + std::string(session::kMaxTranscriptLineBytes, 'b') + "\"}";
  std::string t = sb.WriteFile("t.jsonl", atLimit + "\n" + tooLong + "\n" + R"({"type":"assistant"})" "\n");

  // A line at the limit fills a message by itself: read on until nothing is left.
  std::vector<json> lines;
  // Four calls are enough for the two expected lines and the empty read that ends the loop. The
  // bound keeps a cursor that never advances from looping forever.
  for (int calls = 0; calls < 4; ++calls) {
    auto more = readTranscriptIncrement(kStream, t);
    if (more.empty()) break;
    lines.insert(lines.end(), more.begin(), more.end());
  }
  EXPECT_EQ(types(lines), (std::vector<std::string>{"user", "assistant"}));
  // The expectation above does not stop the test on failure, so lines[0] needs this guard against
  // an empty vector.
  if (!lines.empty()) {
    EXPECT_EQ(lines[0], parse(atLimit));
  }
  EXPECT_EQ(testsupport::ReadFile(cursorPath(t)), std::to_string(fs::file_size(t)));

  // An over-long line still being written is not skipped before it ends.
  append(t, R"({"type":"user","pad":")" + std::string(session::kMaxTranscriptLineBytes, 'c'));
  EXPECT_TRUE(readTranscriptIncrement(kStream, t).empty());
  append(t, "\"}\n" R"({"type":"result"})" "\n");
  // Once its newline arrives the long line is dropped as a whole, and reading goes on with the
  // line after it.
  EXPECT_EQ(types(readTranscriptIncrement(kStream, t)), std::vector<std::string>{"result"});
}

TEST(TranscriptIncrement, CursorEdgeCases) {
  testsupport::Sandbox sb;
  // Both lines are 22 bytes with their newline, so the body is 44 bytes and the second line starts
  // at 22.
  const std::string body = R"({"type":"user","n":1})" "\n" R"({"type":"user","n":2})" "\n";
  struct Case {
    std::string name;
    std::string cursor;  // "" leaves no cursor file
    size_t wantLines;
    std::string wantCursor;
  };
  // Without a usable number reading starts at 0 and returns both lines. "22xyz" is taken as 22,
  // which leaves one line. 9999 lies past the 44 bytes, so nothing is read and the cursor keeps
  // its value.
  const std::vector<Case> cases = {
      {"no cursor yet", "", 2, std::to_string(body.size())},
      {"not a number", "abc", 2, std::to_string(body.size())},
      {"negative", "-5", 2, std::to_string(body.size())},
      {"number with trailing text", "22xyz", 1, std::to_string(body.size())},
      {"beyond the end", "9999", 0, "9999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's index in the vector goes into the file name. The cursor name derives from the
    // path, so no case picks up the cursor of an earlier one.
    std::string t = sb.WriteFile("t-" + std::to_string(&c - cases.data()) + ".jsonl", body);
    if (!c.cursor.empty()) sb.WriteFile(cursorPath(t), c.cursor);
    EXPECT_EQ(readTranscriptIncrement(kStream, t).size(), c.wantLines);
    EXPECT_EQ(testsupport::ReadFile(cursorPath(t)), c.wantCursor);
  }
}

TEST(TranscriptIncrement, NoPathOrNoFileLeavesTheCursorAlone) {
  testsupport::Sandbox sb;
  EXPECT_TRUE(readTranscriptIncrement(kStream, "").empty());
  EXPECT_FALSE(fs::exists(*session::TranscriptCursorDir(kStream) + "/" + cursorFileName("")));

  std::string missing = sb.Path("missing.jsonl");
  sb.WriteFile(cursorPath(missing), "12");
  // The stored 12 must survive a failed open; resetting it would lose the position already
  // reached.
  EXPECT_TRUE(readTranscriptIncrement(kStream, missing).empty());
  EXPECT_EQ(testsupport::ReadFile(cursorPath(missing)), "12");

  // A directory or FIFO is not a transcript and must not hang the hook.
  std::string fifo = sb.Path("fifo.jsonl");
  // Nobody opens this FIFO for writing, so an ordinary blocking open for reading would wait
  // forever.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_TRUE(readTranscriptIncrement(kStream, fifo).empty());
}

TEST(TranscriptIncrement, EachTranscriptHasItsOwnCursorPerStream) {
  testsupport::Sandbox sb;
  std::string a = sb.WriteFile("a.jsonl", R"({"type":"user"})" "\n");
  std::string b = sb.WriteFile("b.jsonl", R"({"type":"assistant"})" "\n");
  EXPECT_EQ(readTranscriptIncrement(kStream, a).size(), 1u);
  EXPECT_EQ(readTranscriptIncrement(kStream, b).size(), 1u);
  // Another stream starts at the beginning of the same file although the first stream has already
  // consumed it. The last check shows that this read did not rewind the first stream's cursor.
  EXPECT_EQ(readTranscriptIncrement("other001", a).size(), 1u);
  EXPECT_TRUE(readTranscriptIncrement(kStream, a).empty());
}

TEST(FirstUserPrompt, FirstNonEmptyTextBlockOfAUserLine) {
  testsupport::Sandbox sb;
  struct Case {
    std::string name;
    std::string text;
    std::string want;
  };
  // In the second case the string content, the assistant's answer, the tool_result block and the
  // empty text are passed over in turn, which leaves "second". Without any usable text the result
  // is an empty string.
  const std::vector<Case> cases = {
      {"blocks", R"({"type":"user","message":{"content":[{"type":"text","text":"fix it"}]}})" "\n", "fix it"},
      {"skips plain string content and other kinds",
       R"({"type":"user","message":{"content":"plain"}})" "\n"
       R"({"type":"assistant","message":{"content":[{"type":"text","text":"answer"}]}})" "\n"
       R"({"type":"user","message":{"content":[{"type":"tool_result"},{"type":"text","text":""},{"type":"text","text":"second"}]}})" "\n",
       "second"},
      {"first of two prompts",
       R"({"type":"user","message":{"content":[{"type":"text","text":"one"}]}})" "\n"
       R"({"type":"user","message":{"content":[{"type":"text","text":"two"}]}})" "\n",
       "one"},
      {"crlf and a last line without newline",
       "junk\r\n{\"type\":\"user\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"tail\"}]}}", "tail"},
      {"none", R"({"type":"summary"})" "\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same file is rewritten for each case. That works because the function receives no stream
    // and each call has to search from the start of the file.
    EXPECT_EQ(readFirstUserPrompt(sb.WriteFile("p.jsonl", c.text)), c.want);
  }
  EXPECT_EQ(readFirstUserPrompt(""), "");
  EXPECT_EQ(readFirstUserPrompt(sb.Path("missing.jsonl")), "");
}

TEST(TranscriptUsage, SumsEachApiResponseOnceAndTruncates) {
  // One response written as two lines (text and tool_use) repeats its usage.
  const std::vector<json> lines = {
      parse(R"({"type":"assistant","message":{"id":"m1","usage":{"input_tokens":10,"output_tokens":5,"cache_read_input_tokens":100,"cache_creation_input_tokens":7}}})"),
      parse(R"({"type":"assistant","message":{"id":"m1","usage":{"input_tokens":10,"output_tokens":5,"cache_read_input_tokens":100,"cache_creation_input_tokens":7}}})"),
      parse(R"({"type":"assistant","message":{"id":"m2","usage":{"input_tokens":1.9,"output_tokens":"9"}}})"),
      parse(R"({"type":"assistant","message":{"usage":{"output_tokens":2}}})"),
      parse(R"({"type":"assistant","message":{"usage":{"output_tokens":2}}})"),
      parse(R"({"type":"user","message":{"id":"m3","usage":{"input_tokens":1000}}})"),
  };
  auto usage = extractUsageFromTranscript(lines);
  ASSERT_TRUE(usage);
  // Input is 10 for m1, counted once, plus 1.9 cut to 1, giving 11. Output is 5, plus nothing for
  // the string "9", plus 2 and 2 from the lines without an id, giving 9. Lines without an id
  // cannot be recognised as repeats, so both count; the user line's 1000 does not.
  EXPECT_EQ(*usage, parse(R"({"input_tokens":11,"output_tokens":9,"cache_read_input_tokens":100,"cache_creation_input_tokens":7})"));
}

TEST(TranscriptUsage, NoneWithoutAUsageObjectZeroesWithAnEmptyOne) {
  EXPECT_FALSE(extractUsageFromTranscript({}));
  // A usage that is not an object counts as absent, and so does one on a user line, even though
  // that one is an object.
  EXPECT_FALSE(extractUsageFromTranscript({parse(R"({"type":"assistant","message":{"usage":5}})"),
                                           parse(R"({"type":"user","message":{"usage":{}}})")}));
  auto empty = extractUsageFromTranscript({parse(R"({"type":"assistant","message":{"usage":{}}})")});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, parse(R"({"input_tokens":0,"output_tokens":0,"cache_read_input_tokens":0,"cache_creation_input_tokens":0})"));
}

TEST(AssistantBlocks, TextsAndToolUseIdsInOrder) {
  const std::vector<json> lines = {
      parse(R"({"type":"assistant","message":{"content":[{"type":"text","text":"a"},{"type":"tool_use","id":"t1"}]}})"),
      parse(R"({"type":"user","message":{"content":[{"type":"text","text":"user text"},{"type":"tool_use","id":"u"}]}})"),
      parse(R"({"type":"assistant","message":{"content":[{"type":"text","text":""},{"type":"tool_use","id":""},"x",{"type":"text","text":"b"},{"type":"tool_use","id":"t2"}]}})"),
      parse(R"({"type":"assistant","message":{"content":"not blocks"}})"),
      parse(R"({"type":"assistant","message":"not an object"})"),
  };
  // Text blocks are joined with a newline. The empty text, the empty id and the bare string "x"
  // are skipped without leaving a blank line or an empty entry.
  EXPECT_EQ(extractAssistantText(lines), "a\nb");
  EXPECT_EQ(extractToolUseIDs(lines), (std::vector<std::string>{"t1", "t2"}));
  EXPECT_EQ(extractAssistantText({}), "");
  EXPECT_TRUE(extractToolUseIDs({}).empty());
}

TEST(ToolResponse, LongStringsAreCutOtherValuesPassWhole) {
  EXPECT_EQ(limitToolResponse(json(std::string(5000, 'x'))), json(std::string(2000, 'x')));
  EXPECT_EQ(limitToolResponse(json(std::string(2000, 'y'))), json(std::string(2000, 'y')));
  // "é" is two bytes; byte 2000 would split the one that starts at byte 1999.
  std::string accents = std::string(1999, 'a') + "\xC3\xA9" + "tail";
  // The two-byte character would end at byte 2001, so the cut moves back to 1999 instead of
  // leaving half a character, which would be invalid UTF-8.
  EXPECT_EQ(limitToolResponse(json(accents)), json(std::string(1999, 'a')));
  // The limit applies to a value that is itself a string; a long string inside an object is not
  // shortened.
  json object = {{"stdout", std::string(5000, 'z')}};
  EXPECT_EQ(limitToolResponse(object), object);
  EXPECT_EQ(limitToolResponse(json()), json());
}

TEST(StopBlockCounter, ReadsTrimmedDecimalAndWritesItWhole) {
  testsupport::Sandbox sb;
  EXPECT_EQ(readStopBlockCount(kStream), 0) << "missing file";
  writeStopBlockCount(kStream, 2);
  std::string path = *session::TranscriptCursorDir(kStream) + "/stop_blocks";
  EXPECT_EQ(testsupport::ReadFile(path), "2");
  EXPECT_EQ(readStopBlockCount(kStream), 2);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Surrounding whitespace is accepted, but the rest must be a whole non-negative number. "4x"
  // therefore gives 0, unlike the transcript cursor, where leading digits are enough.
  for (const auto& [text, want] : std::vector<std::pair<std::string, int64_t>>{
           {" 3\n", 3}, {"x", 0}, {"4x", 0}, {"", 0}, {"-1", 0}}) {
    sb.WriteFile(path, text);
    EXPECT_EQ(readStopBlockCount(kStream), want) << "counter file: " << text;
  }
}

}  // namespace
}  // namespace orvane::hooks
