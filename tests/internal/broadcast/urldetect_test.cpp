/*
 * Tests the steps that turn terminal output into a notice about a web address. URLDetector.Feed
 * takes output in chunks, keeps a window of recent bytes and returns the addresses it has not
 * reported before; classifyURL names the context of an address, and postURLDetected sends both to
 * the server. The steps are tested apart, the last one against a fake server. The detector carries
 * its window and its memory of reports from one Feed to the next, so the order of chunks matters.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/sandbox.h"
#include "fake_server.h"
#include "internal/broadcast/internal.h"
#include "internal/util/util.h"

namespace orvane::broadcast {
namespace {

using testing::FakeServer;

struct DetectCase {
  // Becomes part of the test's name, so it must be unique and hold no spaces or dashes.
  const char* name;
  std::vector<std::string> chunks;
  // What each chunk reports, in order.
  std::vector<std::vector<std::string>> reports;
};

// googletest finds this by argument lookup and prints the name in place of the raw bytes of the
// struct.
void PrintTo(const DetectCase& c, std::ostream* os) { *os << c.name; }

class URLDetectTable : public ::testing::TestWithParam<DetectCase> {};

TEST_P(URLDetectTable, ReportsNewAddressesPerChunk) {
  const auto& c = GetParam();
  // One detector takes all the chunks of a case, so an address split between two of them can be
  // joined.
  URLDetector d;
  ASSERT_EQ(c.chunks.size(), c.reports.size());
  for (size_t i = 0; i < c.chunks.size(); ++i) EXPECT_EQ(d.Feed(c.chunks[i]), c.reports[i]) << "chunk " << i;
}

const std::string kURL = "https://example.com/some/page?x=1";

// Length is counted after "://": 123456789 has nine characters and is ignored, 1234567890 has ten
// and is reported. That decides the split cases too. "example.com/lo" is long enough to be
// reported at once, and the completed address is then a different string and is reported as well;
// "exa" is too short, so only the whole address appears.
INSTANTIATE_TEST_SUITE_P(
    Cases, URLDetectTable,
    ::testing::Values(
        DetectCase{"ColouredOnceBare",
                   {"see \x1b[1;34m" + kURL + "\x1b[0m now\r\n", "again \x1b[34m" + kURL + "\x1b[0m \r\n"},
                   {{kURL}, {}}},
        DetectCase{"ShortIgnored", {"go to http://a.io/x now and https://123456789 "}, {{}}},
        DetectCase{"TenCharactersIsEnough", {"http://1234567890 "}, {{"http://1234567890"}}},
        DetectCase{"SplitOverChunksReportedPartThenWhole",
                   {"open https://example.com/lo", "gin/page \r\n"},
                   {{"https://example.com/lo"}, {"https://example.com/login/page"}}},
        DetectCase{"SplitBeforeTenCharactersReportedOnce",
                   {"open https://exa", "mple.com/x \r\n"},
                   {{}, {"https://example.com/x"}}},
        DetectCase{"HyperlinkEscape",
                   {"\x1b]8;;https://example.com/linked\x07label\x1b]8;;\x07\r\n"},
                   {{"https://example.com/linked"}}},
        DetectCase{"StopsAtQuotesAndBackslash",
                   {"href=\"https://example.com/quoted\" 'https://example.com/single' "
                    "https://example.com/back\\slash"},
                   {{"https://example.com/quoted", "https://example.com/single", "https://example.com/back"}}},
        DetectCase{"TwoInOneChunkInOrder",
                   {"https://one.example/a https://two.example/b\r\n"},
                   {{"https://one.example/a", "https://two.example/b"}}},
        DetectCase{"NonUTF8BytesAroundAddress",
                   {std::string("\xff\xfe ") + kURL + " \xc3"},
                   {{kURL}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(URLDetect, WindowCutDropsAddressWhoseStartIsGone) {
  // The address starts at byte 3000 and is complete only with the second
  // chunk. Without a cut it is found; when the second chunk takes the window
  // past 8192 bytes, only the last 4096 stay and its "https://" is gone.
  auto run = [](size_t tail) {
    // The first chunk is 3011 bytes, and "exa" is too short to report. The second adds 4010 bytes
    // and the tail, so a tail of 1500 makes 8521; the cut removes the first 4425, which takes the
    // start of the address at 3000 with it.
    URLDetector d;
    EXPECT_TRUE(d.Feed(std::string(3000, '.') + "https://exa").empty());
    return d.Feed("mple.com/" + std::string(4000, 'b') + " " + std::string(tail, '.'));
  };
  EXPECT_EQ(run(100).size(), 1u);  // 7121 bytes: no cut
  EXPECT_TRUE(run(1500).empty());  // 8521 bytes: cut
}

// The limit is inclusive: 8192 bytes stay whole, and the 8193rd cuts the window to 4096, not back
// to 8192. At least 4097 further bytes must then arrive before the next cut.
TEST(URLDetect, WindowKeptWhileAtMost8192) {
  URLDetector d;
  d.Feed(std::string(8192, '.'));
  EXPECT_EQ(d.Window().size(), 8192u);
  d.Feed(".");
  EXPECT_EQ(d.Window().size(), 4096u);
}

TEST(URLDetect, OneChunkPastTheLimitKeepsOnlyItsTail) {
  URLDetector d;
  d.Feed("https://before.example/x ");  // reported, then cut away
  // This chunk alone is 9046 bytes. The window is cut before it is searched, so the address at the
  // head is never reported although it arrived complete. The one at the tail is reported even
  // though no character follows to end it.
  std::string big = "https://head.example/x " + std::string(9000, '.') + " https://tail.example/y";
  EXPECT_EQ(d.Feed(big), std::vector<std::string>{"https://tail.example/y"});
  EXPECT_EQ(d.Window(), big.substr(big.size() - kURLWindowKeepBytes));
}

// The memory of reported addresses belongs to the detector: a stays silent the second time, while
// b still reports the same address.
TEST(URLDetect, NewDetectorReportsAgain) {
  URLDetector a, b;
  EXPECT_EQ(a.Feed(kURL + " ").size(), 1u);
  EXPECT_EQ(a.Feed(kURL + " ").size(), 0u);
  EXPECT_EQ(b.Feed(kURL + " ").size(), 1u);
}

TEST(ClassifyURL, LoginHosts) {
  struct {
    const char* url;
    // An empty string means the address matches no known login host.
    const char* want;
  } cases[] = {
      {"https://claude.ai/oauth/authorize?code=true", "claude-login"},
      {"https://console.anthropic.com/oauth/authorize", "claude-login"},
      {"https://example.com/?next=claude.ai", "claude-login"},  // a plain substring test
      {"https://CLAUDE.AI/oauth", ""},                          // case-sensitive
      {"https://example.com/page", ""},
  };
  for (auto& c : cases) EXPECT_EQ(classifyURL(c.url), c.want) << c.url;
}

TEST(PostURLDetected, PostsSortedObjectWithoutCredentials) {
  FakeServer server;
  auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch()).count();
  postURLDetected(server.Host(), "s1", "https://claude.ai/x?y=1", "claude-login");
  // The record comes through the fake server's reader thread, so it may arrive after the call has
  // returned.
  ASSERT_TRUE(server.WaitCount("post", 1));
  auto post = server.Of("post")[0];
  EXPECT_EQ(post["path"], "/api/lives/metadata");
  std::string body = post["body"];
  auto j = jsonutil::Parse(body);
  ASSERT_TRUE(j);
  // The time is not known beforehand, so it is taken from the body and put into the expected text.
  // Comparing whole strings also fixes the alphabetical order of the keys, which a comparison of
  // parsed objects would miss.
  std::string ts = std::to_string((*j)["timestamp"].get<int64_t>());
  EXPECT_EQ(body, "{\"context\":\"claude-login\",\"streamId\":\"s1\",\"subtype\":\"url_detected\",\"timestamp\":" +
                      ts + ",\"type\":\"metadata\",\"url\":\"https://claude.ai/x?y=1\"}");
  // Both times are milliseconds since the epoch, so a value in seconds would be far too small and
  // fail here.
  EXPECT_GE((*j)["timestamp"].get<int64_t>(), before);
}

// Nothing listens on port 1: the call returns, reporting the failure as a
// debug line and not as a delivered URL.
TEST(PostURLDetected, UnreachableServerIsReportedAsAnError) {
  testsupport::SetEnv("ORVANE_DEBUG", "1");
  // With the switch already read as off, no debug line would be written and the checks below would
  // fail for the wrong reason.
  if (!util::DebugEnabled()) GTEST_SKIP() << "the debug switch was read before this case";
  ::testing::internal::CaptureStderr();
  postURLDetected("127.0.0.1:1", "s1", "https://example.com/abcdef", "");
  // Also ends the capture, so it comes before the checks, and later output reaches stderr again.
  std::string err = ::testing::internal::GetCapturedStderr();
  testsupport::SetEnv("ORVANE_DEBUG", std::nullopt);
  EXPECT_TRUE(err.starts_with("[broadcast] url_detected post error: ")) << err;
  EXPECT_EQ(err.find("url_detected: https://example.com/abcdef"), std::string::npos) << err;
}

}  // namespace
}  // namespace orvane::broadcast
