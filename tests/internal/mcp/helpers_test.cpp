// The MCP server's pure pieces, as tables: uptime text, MIME types, data
// URLs, image ids and the masking of credentials in debug_env.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "internal/mcp/internal.h"
#include "internal/redact/redact.h"
#include "mcp_child.h"
#include "support/sandbox.h"

namespace orvane::mcp {
namespace {

TEST(MCPHelpers, FormatUptime) {
  struct Case {
    int64_t seconds;
    const char* text;
  } cases[] = {{0, "0s"},        {45, "45s"},      {59, "59s"},        {60, "1m0s"},
               {125, "2m5s"},    {3599, "59m59s"}, {3600, "1h0m0s"},   {3603, "1h0m3s"},
               {90061, "25h1m1s"}, {-5, "0s"}};
  for (const auto& c : cases)
    EXPECT_EQ(FormatUptime(std::chrono::seconds(c.seconds)), c.text) << c.seconds;
}

TEST(MCPHelpers, ImageMimeType) {
  struct Case {
    const char* path;
    const char* mime;
  } cases[] = {
      {"/tmp/x.png", "image/png"},       {"/tmp/x.JPG", "image/jpeg"},
      {"/tmp/x.jpeg", "image/jpeg"},     {"/tmp/x.Jpeg", "image/jpeg"},
      {"/tmp/x.gif", "image/gif"},       {"/tmp/x.webp", "image/webp"},
      {"/tmp/x.SVG", "image/svg+xml"},   {"/tmp/x", "image/png"},
      {"/tmp/x.bmp", "image/png"},       {"/tmp/a.jpg/x", "image/png"},
      {"/tmp/x.tar.gif", "image/gif"},   {"/tmp/x.", "image/png"},
      {"x.jpg", "image/jpeg"},           {"/tmp/.gif", "image/gif"},
  };
  for (const auto& c : cases) EXPECT_EQ(ImageMimeType(c.path), c.mime) << c.path;
}

TEST(MCPHelpers, ImageDataURLIsPaddedStandardBase64) {
  struct Case {
    std::string bytes;
    const char* url;
  } cases[] = {
      {"", "data:image/png;base64,"},
      {"f", "data:image/png;base64,Zg=="},
      {"fo", "data:image/png;base64,Zm8="},
      {"foo", "data:image/png;base64,Zm9v"},
      {std::string("\xfb\xff\x00", 3), "data:image/png;base64,+/8A"},
  };
  for (const auto& c : cases) EXPECT_EQ(ImageDataURL("image/png", c.bytes), c.url);
}

// The largest image (13.4 MB as base64) gets the time a 1 Mbit/s uplink
// needs on top of the ordinary 10 s; a small one about the ordinary limit.
TEST(MCPHelpers, ImagePostTimeoutFitsTheBody) {
  using std::chrono::milliseconds;
  const size_t largest = 4 * ((kMaxImageBytes + 2) / 3) + 200;
  const std::pair<size_t, milliseconds> cases[] = {
      {0, milliseconds(10'000)},
      {128 << 10, milliseconds(11'000)},
      {1 << 20, milliseconds(18'000)},
      {largest, milliseconds(10'000 + largest * 1000 / (128 << 10))},
  };
  for (const auto& [bytes, want] : cases) EXPECT_EQ(ImagePostTimeout(bytes), want) << bytes;
  EXPECT_GT(ImagePostTimeout(largest), milliseconds(100'000));
}

TEST(MCPHelpers, ImageIDsAreEightHexDigitsAndDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string id = NewImageID();
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}"))) << id;
    seen.insert(id);
  }
  EXPECT_GT(seen.size(), 45u);
}

TEST(MCPHelpers, HoldsCredential) {
  struct Case {
    const char* name;
    bool secret;
  } cases[] = {
      {"GITHUB_TOKEN", true},          {"ANTHROPIC_API_KEY", true},   {"AWS_SECRET_ACCESS_KEY", true},
      {"AWS_ACCESS_KEY_ID", true},     {"PGPASSWORD", true},          {"DB_PASSWD", true},
      {"ORVANE_KEYBOARD_PIN", true},   {"npm_config__auth", true},    {"MYAPIKEY", true},
      {"GPG_PASSPHRASE", true},        {"GOOGLE_APPLICATION_CREDENTIALS", true},
      {"session_cookie", true},        {"GH_PAT", true},              {"CLIENT_SECRET", true},
      {"PATH", false},                 {"HOME", false},               {"GIT_AUTHOR_NAME", false},
      {"KEYBOARD_LAYOUT", false},      {"ORVANE_STREAM_ID", false},   {"PWD", false},
      {"SPINNER", false},              {"DEDEZUDU_SERVER", false},    {"TERM", false},
  };
  for (const auto& c : cases) EXPECT_EQ(HoldsCredential(c.name), c.secret) << c.name;
}

TEST(MCPHelpers, DebugEnvTextMasksCredentials) {
  std::string m = kCredentialMask;
  std::vector<std::string> env = {
      "PATH=/usr/bin:/bin",
      "GITHUB_TOKEN=ghp_abc",
      "EMPTY=",
      "EQUALS=a=b",
      "DATABASE_URL=postgres://user:hunter2@db:5432/app",
      "MIRRORS=https://a.test/x https://u:p@b.test/ git://c.test",
      "PLAIN_URL=http://host:8080/path@x",
      "NOVALUE",
  };
  EXPECT_EQ(DebugEnvText(env), "PATH=/usr/bin:/bin\nGITHUB_TOKEN=" + m +
                                   "\nEMPTY=\nEQUALS=a=b\nDATABASE_URL=postgres://user:" + m +
                                   "@db:5432/app\nMIRRORS=https://a.test/x https://u:" + m +
                                   "@b.test/ git://c.test\nPLAIN_URL=http://host:8080/path@x\nNOVALUE");
  EXPECT_EQ(DebugEnvText({}), "");
}

// What a name does not give away, the value's shape does: header lists,
// tokens in URL queries, bearer tokens and JWTs in any variable.
TEST(MCPHelpers, DebugEnvTextMasksByValueShape) {
  ASSERT_TRUE(redact::Init({"DEPLOY_TOKEN=Zq9vL2pW8xYt"}));
  const std::string m = kCredentialMask;
  const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.c2lnbmF0dXJlX2hlcmU";
  struct Case {
    std::string entry;
    std::string want;    // the whole line, or "" to check only what must be gone
    std::string secret;  // must not appear
  } cases[] = {
      {"OTEL_EXPORTER_OTLP_HEADERS=Authorization=Bearer abcdefghijklmnopqrstu,x-tenant=acme",
       "OTEL_EXPORTER_OTLP_HEADERS=Authorization=" + m + ",x-tenant=" + m, "abcdefghijklmnopqrstu"},
      {"OTEL_EXPORTER_OTLP_TRACES_HEADERS=api-key=k123", "OTEL_EXPORTER_OTLP_TRACES_HEADERS=api-key=" + m, "k123"},
      {"MY_JWT=abc.def.ghi", "MY_JWT=" + m, "abc.def"},
      {"BEARER=plain", "BEARER=" + m, "plain"},
      {"CALLBACK=https://hooks.example/x?v=2&token=abc123&access_token=zz9&sig=q",
       "CALLBACK=https://hooks.example/x?v=2&token=" + m + "&access_token=" + m + "&sig=" + m, "abc123"},
      // The owner's own secret value, seen under a name that gives nothing away.
      {"BACKUP=Zq9vL2pW8xYt", "BACKUP=" + m, "Zq9vL2pW8xYt"},
      {"MIRROR=https://u:pw@h.example/p?key=s1 http://h2.example/?q=1",
       "MIRROR=https://u:" + m + "@h.example/p?key=" + m + " http://h2.example/?q=1", "pw@"},
      {"NOTE=use Bearer abcdefghijklmnopqrstuvwx here", "", "abcdefghijklmnopqrstuvwx"},
      {"SOME_VALUE=" + jwt, "", "eyJzdWIiOiIxMjM0NTY3ODkwIn0"},
      {"LOG_LEVEL=info", "LOG_LEVEL=info", ""},
  };
  for (const auto& c : cases) {
    std::string got = DebugEnvText({c.entry});
    if (!c.want.empty()) {
      EXPECT_EQ(got, c.want) << c.entry;
    }
    if (!c.secret.empty()) {
      EXPECT_EQ(got.find(c.secret), std::string::npos) << got;
    }
  }
  redact::Install(nullptr);
}

TEST(MCPHelpers, DebugEnvToolShowsTheServersEnvironmentInOrder) {
  testsupport::Sandbox sb;
  testing::MCPChild server(testing::Env{{"AAA_ORVANE_PROBE", "visible value"}, {"PROBE_SECRET", "s3cr3t"}});
  auto r = server.CallTool("debug_env");
  EXPECT_FALSE(r.isError);
  EXPECT_NE(r.text.find("\nAAA_ORVANE_PROBE=visible value"), std::string::npos) << r.text;
  EXPECT_NE(r.text.find("PROBE_SECRET=" + std::string(kCredentialMask)), std::string::npos) << r.text;
  EXPECT_EQ(r.text.find("s3cr3t"), std::string::npos);
  EXPECT_NE(r.text.find("HOME=" + sb.Home()), std::string::npos) << r.text;
  // Not sorted: the added variable comes last in the environment, after HOME.
  EXPECT_LT(r.text.find("HOME="), r.text.find("AAA_ORVANE_PROBE="));
}

}  // namespace
}  // namespace orvane::mcp
