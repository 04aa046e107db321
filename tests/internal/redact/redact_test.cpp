#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include <re2/re2.h>

#include "internal/redact/internal.h"
#include "internal/redact/redact.h"
#include "jsonutil/jsonutil.h"
#include "internal/redact/cases.h"

namespace orvane::redact {
namespace {

using testcases::Case;

RedactorPtr make(Settings s = {}) {
  auto r = Redactor::Make(s);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  return *r;
}

// The name check is plain code; the pattern it stands for (RE2, case-blind,
// byte by byte) is the oracle: a table of names that must and must not match,
// then every short name over letters, digits, separators and a few bytes that
// could confuse either, each compared with the pattern.
TEST(IsSecretName, AsThePatternSays) {
  const RE2 oracle(std::string(kSecretNamePattern), [] {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    return o;
  }());
  ASSERT_TRUE(oracle.ok());
  auto pattern = [&](std::string_view n) { return RE2::FullMatch(re2::StringPiece(n.data(), n.size()), oracle); };
  const std::pair<const char*, bool> table[] = {
      {"GITHUB_TOKEN", true},  {"token", true},         {"MyToken", true},       {"aws_secret_access_key", true},
      {"DB_PASSWORD", true},   {"passwd", true},        {"PASS", true},          {"api.key", true},
      {"APIKEY", true},        {"x-api-key", true},     {"client_secret", true}, {"SECRETS", true},
      {"credentials", true},   {"Credential", true},    {"gh-Token", true},      {"privatekey", true},
      {"1_key", true},         {"npm_TOKEN", true},     {"topsecret", true},     {"accessKey", true},
      {"key", false},          {"KEY", false},          {"monkey", false},       {"_key", false},
      {"a__key", false},       {"a_key_", false},       {"TOKEN_", false},       {"tokens", false},
      {"password1", false},    {"passport", false},     {"secretary", false},    {"HOME", false},
      {"", false},             {"PATH", false},         {"a key", false},        {"a=token", false},
      {"bypass", false},       {"credentialss", false}, {"x/token", false},      {"TOKEN\n", false},
      {"caf\xe9_token", false}, {"\xe9token", false},
  };
  for (const auto& [name, want] : table) {
    EXPECT_EQ(IsSecretName(name), want) << '"' << name << '"';
    EXPECT_EQ(pattern(name), want) << "the pattern on \"" << name << '"';
  }
  // Every name of up to five characters over these.
  const std::string alphabet = std::string("aKeyTn1_.- =") + "\xe9\xb7";
  std::vector<std::string> names{""};
  for (size_t len = 1, from = 0; len <= 5; ++len) {
    const size_t to = names.size();
    for (size_t i = from; i < to; ++i)
      for (char c : alphabet) names.push_back(names[i] + c);
    from = to;
  }
  // And those words placed after a prefix and before a suffix.
  for (const char* w : {"token", "Secret", "secrets", "password", "passwd", "pass", "apikey", "accesskey",
                        "secretkey", "privatekey", "credential", "credentials", "key"})
    for (const char* pre : {"", "a", "a_", "A.", "1-", "_", "a__", "x y_"})
      for (const char* post : {"", "s", "_", "1", "x", "\xe9"}) names.push_back(std::string(pre) + w + post);
  size_t matching = 0;
  for (const auto& n : names) {
    ASSERT_EQ(IsSecretName(n), pattern(n)) << '"' << n << '"';
    matching += pattern(n);
  }
  EXPECT_GT(matching, 50u);  // the set holds names of both kinds
}

TEST(RedactText, EveryFormatAndNearMiss) {
  auto r = make();
  for (const Case& c : testcases::Cases()) {
    EXPECT_EQ(r->Text(c.line), testcases::expected(c)) << c.name;
  }
}

TEST(RedactText, BuiltinPatternsCompile) {
  for (const Pattern& p : BuiltinPatterns()) {
    for (std::string_view re : {p.full, p.open}) {
      RE2 compiled(re2::StringPiece(re.data(), re.size()));
      EXPECT_TRUE(compiled.ok()) << p.name << ": " << compiled.error();
      EXPECT_EQ(compiled.NumberOfCapturingGroups(), 1) << p.name;
    }
  }
}

TEST(RedactText, OneStarPerCharacterAndLineEndsKept) {
  auto r = make({.secretValues = {"pässwörd-geheim"}});
  // 15 characters in 17 bytes.
  EXPECT_EQ(r->Text("x pässwörd-geheim y"), "x " + std::string(15, '*') + " y");
  EXPECT_EQ(Mask("ab\r\ncd", {{0, 6}}), "**\r\n**");
}

TEST(RedactText, OwnerEnvironment) {
  auto s = SettingsFromEnvironment({"HOME=/home/owner", "GITHUB_TOKEN=Zq9vL2pW8xYt", "SHORT_TOKEN=abc1234",
                                    "DB_PASSWORD=n0t-a-word!", "EDITOR=vim-with-plugins", "ORVANE_REDACT=1"});
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_TRUE(s->enabled);
  EXPECT_EQ(s->secretValues, (std::vector<std::string>{"Zq9vL2pW8xYt", "n0t-a-word!"}));
  auto r = make(*s);
  // Printed on their own, with no name beside them.
  EXPECT_EQ(r->Text("value: Zq9vL2pW8xYt, other n0t-a-word!!"), "value: ************, other ***********!");
  EXPECT_EQ(r->Text("/home/owner abc1234 vim-with-plugins"), "/home/owner abc1234 vim-with-plugins");
}

TEST(RedactText, Off) {
  for (const char* v : {"0", "off", "false"}) {
    auto s = SettingsFromEnvironment({std::string("ORVANE_REDACT=") + v, "GITHUB_TOKEN=Zq9vL2pW8xYt"});
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->enabled) << v;
    auto r = make(*s);
    EXPECT_EQ(r->Text("export GITHUB_TOKEN=Zq9vL2pW8xYt"), "export GITHUB_TOKEN=Zq9vL2pW8xYt");
    EXPECT_EQ(r->JSON(R"({"password":"hunter2hunter2"})"), R"({"password":"hunter2hunter2"})");
  }
}

std::string writeFile(const std::string& name, const std::string& content) {
  std::string path = std::string(::testing::TempDir()) + name;
  std::ofstream(path) << content;
  return path;
}

TEST(RedactText, ExtraPatterns) {
  std::string path = writeFile("extra-ok", "# ours\n\ninternal-[0-9]{6}\r\nproject=(\\w+)\n");
  auto s = SettingsFromEnvironment({"ORVANE_REDACT_EXTRA=" + path});
  ASSERT_TRUE(s) << s.error().message;
  auto r = make(*s);
  // No group: the whole match; a group: only it.
  EXPECT_EQ(r->Text("id internal-123456 project=phoenix."), "id *************** project=*******.");
}

TEST(RedactText, BadExtraPatternIsAClearError) {
  std::string bad = writeFile("extra-bad", "fine-[0-9]+\nbroken(\n");
  auto st = Init({"ORVANE_REDACT_EXTRA=" + bad});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find("bad extra pattern \"broken(\""), std::string::npos) << st.error().message;
  EXPECT_NE(st.error().message.find("missing )"), std::string::npos) << st.error().message;

  // A FIFO (or a device) in the file's place is refused at once, never waited on.
  const std::string fifo = std::string(::testing::TempDir()) + "extra-fifo";
  ::unlink(fifo.c_str());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto notFile = Init({"ORVANE_REDACT_EXTRA=" + fifo});
  ::unlink(fifo.c_str());
  ASSERT_FALSE(notFile);
  EXPECT_NE(notFile.error().message.find("is not a regular file"), std::string::npos) << notFile.error().message;

  auto missing = Init({"ORVANE_REDACT_EXTRA=/nonexistent/orvane-redact-extra"});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("ORVANE_REDACT_EXTRA: open /nonexistent/orvane-redact-extra"),
            std::string::npos)
      << missing.error().message;
}

TEST(RedactText, InitInstallsAndCounts) {
  ASSERT_TRUE(Init({"MY_API_KEY=k3y-value-0001"}));
  uint64_t before = Count();
  EXPECT_EQ(Text("a k3y-value-0001 b ghp_aBcDeFgHiJkLmNoPqRsTuVwXyZ0123456789"),
            "a ************** b ghp_************************************");
  EXPECT_EQ(Count(), before + 2);
  Install(nullptr);  // back to the built-in patterns
  EXPECT_EQ(Text("a k3y-value-0001"), "a k3y-value-0001");
}

TEST(RedactJSON, NestedStringsStayValid) {
  auto r = make();
  const std::string in =
      R"({"tool_input":{"command":"export GITHUB_TOKEN=somevalue123\ncat key","list":["a",)"
      R"({"deep":"x ghp_aBcDeFgHiJkLmNoPqRsTuVwXyZ0123456789 y"},7]},)"
      R"("password":"hunter2","n":5,"ok":true,"uuid":"123e4567-e89b-12d3-a456-426614174000"})";
  std::string out = r->JSON(in);
  auto j = jsonutil::ParseOrdered(out);
  ASSERT_TRUE(j) << out;
  auto orig = *jsonutil::ParseOrdered(in);
  // Same keys in the same order, same structure.
  std::vector<std::string> keys, origKeys;
  for (auto it = j->begin(); it != j->end(); ++it) keys.push_back(it.key());
  for (auto it = orig.begin(); it != orig.end(); ++it) origKeys.push_back(it.key());
  EXPECT_EQ(keys, origKeys);
  EXPECT_EQ((*j)["tool_input"]["command"], "export GITHUB_TOKEN=************\ncat key");
  EXPECT_EQ((*j)["tool_input"]["list"][1]["deep"], "x ghp_************************************ y");
  EXPECT_EQ((*j)["tool_input"]["list"][2], 7);
  EXPECT_EQ((*j)["password"], "*******");  // its key says so, whatever its shape
  EXPECT_EQ((*j)["n"], 5);
  EXPECT_EQ((*j)["uuid"], "123e4567-e89b-12d3-a456-426614174000");
}

TEST(RedactJSON, UnchangedTextAndNotJSON) {
  auto r = make();
  // Nothing to hide: the very same bytes, spacing included.
  const std::string clean = R"({ "a" : [1, 2], "b": "ordinary words" })";
  EXPECT_EQ(r->JSON(clean), clean);
  EXPECT_EQ(r->JSON("not json PASSWORD=correcthorse"), "not json PASSWORD=************");
}

}  // namespace
}  // namespace orvane::redact
