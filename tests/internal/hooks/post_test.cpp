/*
 * Checks that a payload posted for a session reaches the host named in its ServerHost, with the
 * stored access token when there is one, and that a refusal, a silent server and a refused
 * connection come back as errors. Each test opens a sandbox first and, where a server is needed,
 * starts a scripted peer. That peer reports the request it received as one line of JSON, which the
 * test reads back and compares.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "internal/auth/auth.h"
#include "internal/hooks/hooks.h"
#include "jsonutil/jsonutil.h"
#include "support/peer.h"
#include "support/sandbox.h"

namespace orvane::hooks {
namespace {

using jsonutil::json;

types::SessionFile sessionAt(const std::string& host) {
  return types::SessionFile{.StreamID = "str12345", .ServerHost = host, .Workspace = "/w"};
}

// A line that does not parse is recorded as a failure and becomes null JSON. Looking up members of
// it gives null again, so the caller's comparisons fail instead of throwing.
json nextRequest(testsupport::Peer& peer) {
  std::string line = peer.ReadLine();
  auto j = jsonutil::Parse(line);
  EXPECT_TRUE(j) << "no request recorded: " << line;
  return j ? *j : json();
}

TEST(PostMetadata, PostsPayloadWithoutTokenWhenNobodyIsLoggedIn) {
  testsupport::Sandbox sb;
  testsupport::Peer server("metadata-recorder.js");
  const std::string payload = R"({"streamId":"str12345","subtype":"prompt","type":"metadata"})";

  for (const std::string& host : std::vector<std::string>{"127.0.0.1:" + server.Ready(), "localhost:" + server.Ready()}) {
    SCOPED_TRACE(host);
    ASSERT_TRUE(PostMetadata(sessionAt(host), payload));
    json req = nextRequest(server);
    EXPECT_EQ(req["method"], "POST");
    EXPECT_EQ(req["path"], "/api/lives/metadata");
    EXPECT_EQ(req["body"], payload);
    EXPECT_EQ(req["headers"]["content-type"], "application/json");
    EXPECT_FALSE(req["headers"].contains("authorization"));
  }
}

TEST(PostMetadata, SendsTheStoredAccessToken) {
  testsupport::Sandbox sb;
  testsupport::Peer server("metadata-recorder.js");
  // The expiry is in seconds since the epoch; 3600 puts it an hour ahead, so the token is still
  // valid when the post is made.
  auth::AuthData auth{.AccessToken = "tok-abc", .RefreshToken = "r",
                       .ExpiresAt = std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count() + 3600};
  ASSERT_TRUE(auth::SaveAuth(auth));

  ASSERT_TRUE(PostMetadata(sessionAt("127.0.0.1:" + server.Ready()), "{}"));
  EXPECT_EQ(nextRequest(server)["headers"]["authorization"], "Bearer tok-abc");
}

TEST(PostMetadata, RefusalIsAnError) {
  testsupport::Sandbox sb;
  testsupport::Peer server("metadata-recorder.js", {"500"});
  auto st = PostMetadata(sessionAt("127.0.0.1:" + server.Ready()), "{}");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find("HTTP 500"), std::string::npos) << st.error().message;
}

TEST(PostMetadata, SilentServerIsCutOffAtTheTimeLimit) {
  testsupport::Sandbox sb;
  testsupport::Peer server("metadata-recorder.js", {"hang"});
  auto started = std::chrono::steady_clock::now();
  auto st = PostMetadata(sessionAt("127.0.0.1:" + server.Ready()), "{}", std::chrono::milliseconds(300));
  EXPECT_FALSE(st);
  // The bound is far above the 300 ms limit to allow for a slow machine, yet a call that ignored
  // the limit would still be caught.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  nextRequest(server);  // the request did arrive
}

TEST(PostMetadata, UnreachableServerIsAnErrorAndHookPostMetadataReturns) {
  testsupport::Sandbox sb;
  // Port 1 on loopback refuses connections.
  EXPECT_FALSE(PostMetadata(sessionAt("127.0.0.1:1"), "{}"));
  // Nothing is compared here: the test passes if the call comes back without throwing.
  HookPostMetadata(sessionAt("127.0.0.1:1"), "{}");
}

}  // namespace
}  // namespace orvane::hooks
