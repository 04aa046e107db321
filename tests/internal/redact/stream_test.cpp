#include <gtest/gtest.h>

#include "internal/redact/cases.h"
#include "internal/redact/redact.h"

namespace orvane::redact {
namespace {

using testcases::Case;

RedactorPtr builtin() { return *Redactor::Make({.secretValues = {"Zq9vL2pW8xYt"}}); }

std::string whole(const RedactorPtr& r, const std::string& in) {
  Stream s(r);
  std::string out = s.Feed(in);
  return out + s.Flush();
}

// The text a terminal shows: escape sequences taken out.
std::string visible(std::string s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\x1b') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 1 < s.size() && s[i + 1] == '[') {
      i += 2;
      while (i < s.size() && !(s[i] >= 0x40 && s[i] <= 0x7e)) ++i;
    } else if (i + 1 < s.size() && s[i + 1] == ']') {
      while (i < s.size() && s[i] != '\x07') ++i;
    } else {
      ++i;
    }
  }
  return out;
}

std::vector<Case> streamCases() {
  auto cases = testcases::Cases();
  cases.push_back({"env-value", "printenv: Zq9vL2pW8xYt!", "Zq9vL2pW8xYt"});
  return cases;
}

TEST(RedactStream, WholeFrameLikeText) {
  auto r = builtin();
  for (const Case& c : streamCases()) {
    // Terminals end lines with CR LF.
    std::string line = c.line + "\r\n$ ";
    std::string want = testcases::expected(c);
    EXPECT_EQ(whole(r, line), want + "\r\n$ ") << c.name;
  }
}

TEST(RedactStream, SplitAtEveryByte) {
  auto r = builtin();
  for (const Case& c : streamCases()) {
    const std::string line = "\x1b[32m$\x1b[0m " + c.line + "\r\n$ ";
    const std::string want = whole(r, line);
    for (size_t i = 0; i <= line.size(); ++i) {
      Stream s(r);
      std::string out = s.Feed(line.substr(0, i));
      out += s.Feed(line.substr(i));
      out += s.Flush();
      ASSERT_EQ(out, want) << c.name << " split at " << i;
    }
  }
}

TEST(RedactStream, SecretInsideColours) {
  auto r = builtin();
  // A secret broken up by colour changes (as a syntax highlighter prints it).
  const std::string in =
      "\x1b[1mexport\x1b[0m \x1b[36mGITHUB_TOKEN\x1b[0m=\x1b[33msome\x1b[31;1mvalue\x1b[0m123\r\n"
      "tok: ghp_aBcDeFgHiJ\x1b[38;2;255;0;0mkLmNoPqRsTuVwXyZ\x1b[49m0123456789 end\r\n";
  const std::string out = whole(r, in);
  EXPECT_EQ(out,
            "\x1b[1mexport\x1b[0m \x1b[36mGITHUB_TOKEN\x1b[0m=\x1b[33m****\x1b[31;1m*****\x1b[0m***\r\n"
            "tok: ghp_**********\x1b[38;2;255;0;0m****************\x1b[49m********** end\r\n");
  // Same layout: what the viewer sees has the same width, line by line.
  EXPECT_EQ(visible(out).size(), visible(in).size());
  for (size_t i = 0; i <= in.size(); ++i) {
    Stream s(r);
    std::string split = s.Feed(in.substr(0, i));
    split += s.Feed(in.substr(i));
    split += s.Flush();
    ASSERT_EQ(split, out) << "split at " << i;
  }
}

TEST(RedactStream, RowsOfAWrappedLineJoin) {
  auto r = builtin();
  // A redraw writes a wrapped line as rows with a cursor move between them.
  const std::string in = "\x1b[4;1Hkey ghp_aBcDeFgHiJk\x1b[K\x1b[5;1HLmNoPqRsTuVwXyZ0123456789\x1b[K\r\n";
  EXPECT_EQ(whole(r, in), "\x1b[4;1Hkey ghp_***********\x1b[K\x1b[5;1H*************************\x1b[K\r\n");
}

TEST(RedactStream, KeyBlockOverManyFrames) {
  auto r = builtin();
  std::string body;
  for (int i = 0; i < 60; ++i) body += "MIIEowIBAAKCAQEA0Z3VS5JJcds3xfn/ygWyF0qJRrQ2bYcMtqkqn7gQ1jhk0Z3V" + std::to_string(i % 10) + "\r\n";
  const std::string in = "$ cat id_rsa\r\n-----BEGIN OPENSSH PRIVATE KEY-----\r\n" + body +
                         "-----END OPENSSH PRIVATE KEY-----\r\n$ ls\r\nfile\r\n";
  Stream s(r);
  std::string out;
  // Frames of 37 bytes: lines and markers cut anywhere.
  for (size_t i = 0; i < in.size(); i += 37) out += s.Feed(in.substr(i, 37));
  out += s.Flush();
  EXPECT_EQ(out.find("MIIE"), std::string::npos);
  EXPECT_EQ(out.find("0Z3V"), std::string::npos);
  EXPECT_EQ(out.size(), in.size());
  EXPECT_NE(out.find("-----BEGIN OPENSSH PRIVATE KEY-----\r\n****"), std::string::npos) << out;
  EXPECT_NE(out.find("\r\n-----END OPENSSH PRIVATE KEY-----\r\n$ ls\r\nfile\r\n"), std::string::npos) << out;
}

TEST(RedactStream, LoneBeginLineHidesNothingElse) {
  auto r = builtin();
  const std::string in = "src/x.go:  if strings.HasPrefix(s, \"-----BEGIN RSA PRIVATE KEY-----\") {\r\nnext line\r\n";
  EXPECT_EQ(whole(r, in), in);
}

TEST(RedactStream, HeldTailAndFlush) {
  auto r = builtin();
  Stream s(r);
  // A prefix whose body has not come: held back.
  EXPECT_EQ(s.Feed("ok ghp_aBcDeF"), "ok ghp_");
  EXPECT_TRUE(s.Holding());
  // No frame came in time: out it goes, hidden, and so does what continues it.
  EXPECT_EQ(s.Flush(), "******");
  EXPECT_FALSE(s.Holding());
  EXPECT_EQ(s.Feed("gHiJkL rest\r\n"), "****** rest\r\n");
  // Ordinary typing is never held.
  EXPECT_EQ(s.Feed("l"), "l");
  EXPECT_EQ(s.Feed("s"), "s");
  EXPECT_FALSE(s.Holding());
}

TEST(RedactStream, EscapeCutInTwoIsHeld) {
  auto r = builtin();
  Stream s(r);
  EXPECT_EQ(s.Feed("a\x1b[3"), "a");
  EXPECT_TRUE(s.Holding());
  EXPECT_EQ(s.Feed("1mb"), "\x1b[31mb");
}

TEST(RedactStream, TitleAndHyperlinkText) {
  auto r = builtin();
  const std::string in =
      "\x1b]0;curl https://bob:s3cr3tPass@example.com\x07"
      "\x1b]8;;https://bob:s3cr3tPass@example.com\x1b\\link\x1b]8;;\x1b\\\r\n";
  EXPECT_EQ(whole(r, in),
            "\x1b]0;curl https://bob:**********@example.com\x07"
            "\x1b]8;;https://bob:**********@example.com\x1b\\link\x1b]8;;\x1b\\\r\n");
}

TEST(RedactStream, OffPassesEverything) {
  auto r = *Redactor::Make({.enabled = false});
  Stream s(r);
  EXPECT_EQ(s.Feed("export GITHUB_TOKEN=somevalue"), "export GITHUB_TOKEN=somevalue");
  EXPECT_FALSE(s.Holding());
}

TEST(RedactStream, CountsEachSecretOnce) {
  auto r = builtin();
  const std::string in = "a ghp_aBcDeFgHiJkLmNoPqRsTuVwXyZ0123456789 b PASSWORD=correcthorse\r\n";
  for (size_t i = 0; i <= in.size(); i += 7) {
    uint64_t before = Count();
    Stream s(r);
    (void)s.Feed(in.substr(0, i));
    (void)s.Feed(in.substr(i));
    (void)s.Flush();
    EXPECT_EQ(Count() - before, 2u) << "split at " << i;
  }
}

}  // namespace
}  // namespace orvane::redact
