// The protocol's rules: hosts and links, the success rule, where credentials
// go, what each call redacts, and the keyboard limit the page keeps.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "internal/protocol/protocol.h"
#include "internal/protocol/records.h"
#include "internal/util/util.h"
#include "jsonutil/jsonutil.h"
#include "support/peer.h"
#include "support/sandbox.h"

namespace orvane::protocol {
namespace {

using jsonutil::json;

TEST(ServerHost, LocalTestAndURLs) {
  struct Case {
    std::string host;
    bool local;
    std::string viewer;
    std::string api;
  } cases[] = {
      {"localhost:3000", true, "http://localhost:3000/lives/abc12345", "http://localhost:3000/api/x"},
      {"localhost", true, "http://localhost/lives/abc12345", "http://localhost/api/x"},
      {"127.0.0.1:8080", true, "http://127.0.0.1:8080/lives/abc12345", "http://127.0.0.1:8080/api/x"},
      {"local", false, "https://local/lives/abc12345", "https://local/api/x"},
      {"stream.example:8443", false, "https://stream.example/lives/abc12345", "https://stream.example:8443/api/x"},
      {"example.com", false, "https://example.com/lives/abc12345", "https://example.com/api/x"},
      {"", false, "https:///lives/abc12345", "https:///api/x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsLocalHost(c.host), c.local) << c.host;
    EXPECT_EQ(BuildViewerURL(c.host, "abc12345"), c.viewer) << c.host;
    EXPECT_EQ(ServerURL(c.host, "/api/x"), c.api) << c.host;
  }
}

TEST(ValidServerHost, Table) {
  struct Case {
    std::string host;
    bool ok;
  } cases[] = {
      {"dedezudu.live", true},
      {"localhost:3000", true},
      {"127.0.0.1:8080", true},
      {"my-host.example.com:65535", true},
      {"[::1]", true},
      {"[::1]:3000", true},
      {"[2001:db8::ffff:1.2.3.4]:443", true},
      {"", false},
      {":3000", false},
      {"host:", false},
      {"host:0", false},
      {"host:65536", false},
      {"host:123456", false},
      {"host:3x", false},
      {"host:80:80", false},
      {"evil.com\r\nX-Injected: 1", false},
      {"evil.com\n", false},
      {std::string("a\0b", 3), false},
      {"host/path", false},
      {"user@host", false},
      {"host name", false},
      {"h\xc3\xa9st", false},
      {"[::1", false},
      {"[]", false},
      {"[::1]x", false},
      {"[::1]:", false},
      {"[::g]", false},
      {"[1.2.3.4]", false},
      {std::string(256, 'a'), false},
  };
  for (const auto& c : cases) {
    auto st = ValidServerHost(c.host);
    EXPECT_EQ(static_cast<bool>(st), c.ok) << util::Quote(c.host);
    if (!st) {
      EXPECT_TRUE(st.error().Is(errors::Kind::kInvalid));
    }
  }
}

TEST(Succeeded, AnyTwoHundred) {
  const std::pair<long, bool> cases[] = {{0, false},   {100, false}, {199, false}, {200, true},  {201, true},
                                         {204, true},  {299, true},  {300, false}, {304, false}, {401, false},
                                         {404, false}, {500, false}, {-200, false}};
  for (const auto& [status, ok] : cases) EXPECT_EQ(Succeeded(status), ok) << status;
}

// Every call: its path and method from the table; the token in the
// Authorization header and nowhere else; none without a token.
TEST(BuildRequest, CredentialsGoInTheHeaderOnly) {
  struct Case {
    Call call;
    const char* method;
    const char* path;
  } cases[] = {
      {Call::kSessionEvent, "POST", "/api/lives/session-event"}, {Call::kMetadata, "POST", "/api/lives/metadata"},
      {Call::kURLReport, "POST", "/api/lives/metadata"},          {Call::kSync, "POST", "/api/lives/sync"},
      {Call::kSnapshot, "POST", "/_relay/snapshot"},              {Call::kAuthConfig, "GET", "/api/lives/auth-config"},
  };
  const std::string token = "tok-secret.part";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const httpc::Request with = BuildRequest({"127.0.0.1:9", token}, c.call, "{}");
    EXPECT_EQ(with.method, c.method);
    EXPECT_EQ(with.url, std::string("http://127.0.0.1:9") + c.path);
    int authorizations = 0;
    for (const auto& [name, value] : with.headers) {
      if (name == "Authorization") {
        ++authorizations;
        EXPECT_EQ(value, "Bearer " + token);
      } else {
        EXPECT_EQ(value.find(token), std::string::npos) << name;
      }
    }
    EXPECT_EQ(authorizations, 1);
    EXPECT_EQ(with.url.find(token), std::string::npos);
    EXPECT_EQ(with.body.find(token), std::string::npos);
    ASSERT_TRUE(with.timeout);
    EXPECT_EQ(*with.timeout, TimeLimit(c.call));

    const httpc::Request without = BuildRequest({"127.0.0.1:9", ""}, c.call, "{}");
    for (const auto& [name, value] : without.headers) EXPECT_NE(name, "Authorization");
    EXPECT_EQ(without.url, with.url);
  }
  // A caller's own budget replaces the kind's limit.
  EXPECT_EQ(*BuildRequest({"h"}, Call::kMetadata, "{}", std::chrono::milliseconds(250)).timeout,
            std::chrono::milliseconds(250));
}

// The same, as a real HTTP server receives it.
TEST(Send, ARealServerSeesTheTokenInTheHeaderAlone) {
  testsupport::Sandbox sb;
  testsupport::Peer server("metadata-recorder.js");
  const std::string host = "127.0.0.1:" + server.Ready();
  for (const std::string token : {"tok-abc", ""}) {
    SCOPED_TRACE(token);
    auto resp = Send({host, token}, Call::kMetadata, R"({"streamId":"s1","type":"metadata"})");
    ASSERT_TRUE(resp) << resp.error().message;
    EXPECT_TRUE(Succeeded(resp->status));
    auto req = jsonutil::Parse(server.ReadLine());
    ASSERT_TRUE(req) << "no request recorded";
    EXPECT_EQ((*req)["path"], "/api/lives/metadata");  // no query at all
    EXPECT_EQ((*req)["headers"]["content-type"], "application/json");
    if (token.empty()) {
      EXPECT_FALSE((*req)["headers"].contains("authorization"));
    } else {
      EXPECT_EQ((*req)["headers"]["authorization"], "Bearer tok-abc");
    }
  }
}

TEST(Send, AServerThatIsNotThereIsAnError) {
  auto port = util::FindFreePort();
  ASSERT_TRUE(port);
  auto resp = Send({"127.0.0.1:" + std::to_string(*port)}, Call::kAuthConfig, "", std::chrono::milliseconds(2000));
  EXPECT_FALSE(resp);
}

// The owner's data is redacted by the call that carries it, and only there:
// the start's own login goes as it is, a link the relay saw too.
TEST(BuildRequest, RedactsWhatTheOwnerWrote) {
  const std::string secret = "ghp_aBcDeFgHiJkLmNoPqRsTuVwXyZ0123456789";
  const std::string masked = "ghp_************************************";
  auto body = [](Call call, const std::string& text) { return BuildRequest({"h"}, call, text).body; };

  EXPECT_EQ(json::parse(body(Call::kMetadata, json{{"prompt", "use " + secret}}.dump()))["prompt"], "use " + masked);

  SyncLines lines{.StreamID = "s1", .Lines = std::vector<std::string>{
                                         json{{"text", secret}}.dump(), "export T=" + secret}};
  auto sent = jsonutil::Decode<SyncLines>(body(Call::kSync, jsonutil::Encode(lines)));
  ASSERT_TRUE(sent);
  ASSERT_TRUE(sent->Lines);
  ASSERT_EQ(sent->Lines->size(), 2u);
  EXPECT_EQ((*sent->Lines)[0], (json{{"text", masked}}.dump()));  // a JSON line stays JSON
  EXPECT_EQ((*sent->Lines)[1].find(secret.substr(4)), std::string::npos);

  SessionEvent end{.Event = kEndEvent, .StreamID = "s1", .Message = "pushed with " + secret, .GitBranch = "main"};
  EXPECT_EQ(body(Call::kSessionEvent, jsonutil::Encode(end)),
            R"({"event":"end","gitBranch":"main","message":"pushed with )" + masked + R"(","streamId":"s1"})");

  SessionEvent start{.Event = kStartEvent, .StreamID = "s1", .User = jsonutil::ordered_json{{"access_token", secret}}};
  EXPECT_EQ(body(Call::kSessionEvent, jsonutil::Encode(start)), jsonutil::Encode(start));

  URLDetected link{.Context = "claude-login", .StreamID = "s1", .Timestamp = 1, .URL = "https://claude.ai/x?s=1"};
  EXPECT_EQ(body(Call::kURLReport, jsonutil::Encode(link)), jsonutil::Encode(link));
}

// The ids come from outside: neither can add a parameter or a path.
TEST(BroadcastSocketTarget, EscapesTheIds) {
  EXPECT_EQ(BroadcastSocketTarget("abc", "main"), "/api/lives/broadcast/ws?streamId=abc&paneId=main");
  EXPECT_EQ(BroadcastSocketTarget("a&token=x", "p/../q#"),
            "/api/lives/broadcast/ws?streamId=a%26token%3Dx&paneId=p%2F..%2Fq%23");
}

// The page cuts a viewer's typing into pieces of its MAX_INPUT_BYTES: the
// server and the relay must take every such piece.
TEST(KeyboardLimit, ThePageKeepsTheProtocolsValue) {
  std::ifstream in(std::string(ORVANE_SOURCE_DIR) + "/web/viewer-core.js");
  ASSERT_TRUE(in) << "cannot read web/viewer-core.js";
  std::stringstream text;
  text << in.rdbuf();
  std::smatch m;
  const std::string js = text.str();
  ASSERT_TRUE(std::regex_search(js, m, std::regex(R"(const MAX_INPUT_BYTES = (\d+);)")))
      << "web/viewer-core.js no longer names MAX_INPUT_BYTES";
  EXPECT_EQ(std::stoul(m[1].str()), kMaxKeyboardTextBytes);

  // The largest message such a piece makes (every byte a quote, which JSON
  // doubles; the longest pane id and a proof) fits the server's frame.
  const json largest = {{"type", "input"},
                        {"data", std::string(kMaxKeyboardTextBytes, '"')},
                        {"paneId", std::string(64, 'p')},
                        {"proof", std::string(64, 'f')}};
  EXPECT_LE(largest.dump().size(), kMaxKeyboardMessageBytes);
}

}  // namespace
}  // namespace orvane::protocol
