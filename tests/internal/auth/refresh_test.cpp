/*
 * Checks how a stored login is kept valid: GetValidToken refreshes on demand, RefreshToken does
 * one exchange, StartTokenRefreshLoop repeats it in the background, and FetchAuthConfig reads the
 * server's settings. The fixture's store() writes a login whose expiry decides the path, and the
 * tests compare the returned record, the saved file and the provider's token log. A live refresh
 * loop is created and released on its loop's thread, and OnLoop carries the calls there.
 */
#include <gtest/gtest.h>

#include <future>

#include <ctime>

#include "fake_idp.h"
#include "internal/auth/auth.h"
#include "loop/loop.h"
#include "internal/util/util.h"
#include "support/sandbox.h"

namespace orvane::auth {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeIdp;
using testsupport::ReadFile;
using testsupport::Sandbox;
using testsupport::WaitFor;

int64_t now() { return static_cast<int64_t>(std::time(nullptr)); }

class Refresh : public ::testing::Test {
 protected:
  void SetUp() override {
    // The loop's lines go to the debug log, which is written while debugging.
    testsupport::SetEnv("ORVANE_DEBUG", "1");
    util::SetDebugLogPathForTest(sb_.Path("debug.log"));
    idp_.AcceptRefreshToken("rt-stored");
  }
  void TearDown() override {
    util::SetDebugLogPathForTest("");
    testsupport::SetEnv("ORVANE_DEBUG", std::nullopt);
  }

  // Stores a login against the fake provider, expiring `in` seconds from now.
  AuthData store(int64_t in, const std::string& client_id = "orvane-test-client") {
    AuthData a;
    a.AccessToken = "at-stored";
    a.RefreshToken = "rt-stored";
    a.ExpiresAt = now() + in;
    a.KeycloakURL = idp_.Base();
    a.Realm = "test";
    a.ClientID = client_id;
    a.User.Sub = "old-user";
    a.User.PreferredUsername = "old";
    EXPECT_TRUE(SaveAuth(a));
    return a;
  }

  Sandbox sb_;
  FakeIdp idp_;
};

TEST_F(Refresh, TokenValidForMoreThanThirtySecondsIsReturnedAsStored) {
  // One second above the 30-second limit, so the stored token still counts as valid.
  store(31);
  auto t = GetValidToken();
  ASSERT_TRUE(t) << t.error().message;
  EXPECT_EQ(t->access_token, "at-stored");
  EXPECT_EQ(t->auth.RefreshToken, "rt-stored");
  EXPECT_TRUE(idp_.Log("token").empty());
}

TEST_F(Refresh, TokenDueWithinThirtySecondsOrExpiredIsRefreshedFirst) {
  // 29 is just inside the limit and -600 is long expired; both must take the same path.
  for (int64_t in : {29, -600}) {
    store(in);
    // The first round swaps this token for a new one, so it has to be registered again for the
    // second.
    idp_.AcceptRefreshToken("rt-stored");
    auto t = GetValidToken();
    ASSERT_TRUE(t) << in << ": " << t.error().message;
    EXPECT_NE(t->access_token, "at-stored") << in;
    EXPECT_NE(t->auth.RefreshToken, "rt-stored") << in;
    EXPECT_NEAR(static_cast<double>(t->auth.ExpiresAt), static_cast<double>(now() + 300), 5.0);
    EXPECT_EQ(t->auth.User.PreferredUsername, "alice");  // from the new token's claims
    auto saved = LoadAuth();
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->AccessToken, t->access_token);
    EXPECT_EQ(saved->RefreshToken, t->auth.RefreshToken);
    EXPECT_EQ(saved->ClientID, "orvane-test-client");
  }
  auto calls = idp_.Log("token");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["rawBody"],
            "grant_type=refresh_token&client_id=orvane-test-client&refresh_token=rt-stored");
  EXPECT_EQ(calls[0]["contentType"], "application/x-www-form-urlencoded");
}

TEST_F(Refresh, RefusedRefreshReportsStatusAndBodyAndLeavesTheFileAlone) {
  idp_.Set(R"({"refreshMode":"refuse"})");
  store(0);
  std::string before = ReadFile(authFilePath());
  auto t = GetValidToken();
  ASSERT_FALSE(t);
  // The fake echoes the refresh token in its refusal; it must not reach the text.
  EXPECT_EQ(t.error().message,
            "token refresh failed: refresh failed (status 400): refresh refused for [redacted]");
  EXPECT_EQ(ReadFile(authFilePath()), before);

  // Called directly, the error lacks the "token refresh failed: " that GetValidToken puts in
  // front, and the record passed in must stay as it was.
  AuthData a = *LoadAuth();
  auto st = RefreshToken(a);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "refresh failed (status 400): refresh refused for [redacted]");
  EXPECT_EQ(a.AccessToken, "at-stored");
  EXPECT_EQ(a.RefreshToken, "rt-stored");
}

TEST_F(Refresh, UnreachableProviderIsARequestFailure) {
  auto a = store(0);
  a.KeycloakURL = "http://127.0.0.1:1";
  // GetValidToken reads the file, so the dead address has to be saved to take effect.
  ASSERT_TRUE(SaveAuth(a));
  auto t = GetValidToken();
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().message.starts_with("token refresh failed: refresh request failed: "))
      << t.error().message;
  EXPECT_EQ(t.error().message.find("rt-stored"), std::string::npos);
}

TEST_F(Refresh, AnswerWithoutRefreshTokenKeepsTheStoredOne) {
  idp_.Set(R"({"refreshMode":"keep"})");
  AuthData a = store(0);
  ASSERT_TRUE(RefreshToken(a));
  EXPECT_NE(a.AccessToken, "at-stored");
  EXPECT_EQ(a.RefreshToken, "rt-stored");
  // The kept token has to be in the file as well as in the record, or the next refresh from the
  // file would have none to send.
  EXPECT_EQ(LoadAuth()->RefreshToken, "rt-stored");
}

TEST_F(Refresh, TokenThatIsNoJWTKeepsTheOldUser) {
  idp_.Set(R"({"tokenMode":"notjwt"})");
  AuthData a = store(0);
  ASSERT_TRUE(RefreshToken(a));
  // An opaque token has no claims to read, so the access token changes while the user stays.
  EXPECT_TRUE(a.AccessToken.starts_with("opaque-access-"));
  EXPECT_EQ(a.User.PreferredUsername, "old");
}

TEST_F(Refresh, UsesTheLoginsClientAndFallsBackForOlderFiles) {
  // A provider that announces another client id than the legacy one.
  AuthData a = store(0, "orvane-test-client");
  ASSERT_TRUE(RefreshToken(a));

  idp_.Set(R"({"clientId":"orvane-cli"})");
  idp_.AcceptRefreshToken("rt-stored");
  // An empty client id, as in an older file, makes the refresh use orvane-cli and put it into the
  // record.
  AuthData legacy = store(0, "");
  ASSERT_TRUE(RefreshToken(legacy)) << "legacy file";
  EXPECT_EQ(legacy.ClientID, "orvane-cli");

  auto calls = idp_.Log("token");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["form"]["client_id"], "orvane-test-client");
  EXPECT_EQ(calls[1]["form"]["client_id"], "orvane-cli");
}

// Runs fn on the loop's thread and returns its value.
template <class F>
auto OnLoop(loop::Loop& l, F fn) {
  // The promise takes the type of fn's result. set_value is given that result, so fn must return
  // something, hence the lambdas below that return 0.
  std::promise<decltype(fn())> p;
  auto f = p.get_future();
  // Capturing by reference holds because get() below blocks until the value is set. The loop must
  // be running, and calling this from its own thread would wait forever.
  l.Post([&] { p.set_value(fn()); });
  return f.get();
}

TEST_F(Refresh, NotLoggedInIsTheFileError) {
  auto t = GetValidToken();
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().Is(errors::Kind::kNotFound));
  loop::Loop l;
  // With no login to refresh there is no loop to hand out, and l need not be started.
  EXPECT_EQ(StartTokenRefreshLoop(l), nullptr);
}

TEST_F(Refresh, LoopRefreshesAnExpiredTokenAfterTheMinimumWait) {
  store(-10);
  loop::Loop l;
  l.Start();
  // Expired 10 s ago with a margin of 30 s, the refresh was due 40 s ago; min_wait turns that
  // negative wait into 200 ms.
  auto loop = OnLoop(l, [&] { return StartTokenRefreshLoop(l, {.margin = 30s, .min_wait = 200ms, .retry_wait = 200ms}); });
  ASSERT_NE(loop, nullptr);
  EXPECT_TRUE(idp_.Log("token").empty());  // not before the minimum wait
  ASSERT_TRUE(WaitFor([&] { return LoadAuth()->AccessToken != "at-stored"; }, 5000));
  OnLoop(l, [&] {
    loop.reset();
    return 0;
  });
  EXPECT_GE(idp_.Log("token").size(), 1u);
  EXPECT_NE(ReadFile(util::DebugLogPath()).find("[auth] token refreshed successfully"),
            std::string::npos);
}

TEST_F(Refresh, FailingLoopRetriesAndLogsWithoutTheToken) {
  idp_.Set(R"({"refreshMode":"refuse"})");
  store(-10);
  loop::Loop l;
  l.Start();
  auto loop = OnLoop(l, [&] { return StartTokenRefreshLoop(l, {.margin = 30s, .min_wait = 50ms, .retry_wait = 50ms}); });
  ASSERT_NE(loop, nullptr);
  // A third request shows that a failure leads to another try rather than ending the loop.
  ASSERT_TRUE(WaitFor([&] { return idp_.Log("token").size() >= 3; }, 5000));
  OnLoop(l, [&] {
    loop.reset();
    return 0;
  });
  l.Stop();  // a refresh still on the pool finishes before this returns
  std::string log = ReadFile(util::DebugLogPath());
  EXPECT_NE(log.find("[auth] token refresh failed: refresh failed (status 400)"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("rt-stored"), std::string::npos) << log;
}

TEST_F(Refresh, StopEndsALongWaitAtOnce) {
  store(3600);
  loop::Loop l;
  l.Start();
  // The default options with an hour left give a wait far longer than the test, so the limit of 1
  // s below shows that stopping does not sit it out.
  auto loop = OnLoop(l, [&] { return StartTokenRefreshLoop(l); });
  ASSERT_NE(loop, nullptr);
  auto t0 = std::chrono::steady_clock::now();
  OnLoop(l, [&] {
    loop->Stop();
    loop->Stop();  // idempotent
    loop.reset();
    return 0;
  });
  l.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_TRUE(idp_.Log("token").empty());
}

TEST(FetchAuthConfig, LocalHostOverHttpAndOtherwiseHttps) {
  FakeIdp idp;
  auto cfg = FetchAuthConfig(idp.Host());
  ASSERT_TRUE(cfg) << cfg.error().message;
  EXPECT_EQ(cfg->KeycloakURL, idp.Base());
  EXPECT_EQ(cfg->Realm, "test");
  EXPECT_EQ(cfg->ClientID, "orvane-test-client");
  EXPECT_TRUE(cfg->AuthRequired);

  // 127.0.0.2 is not a local host by the prefix rule: the same server is asked over TLS.
  auto tls = FetchAuthConfig("127.0.0.2:" + idp.Host().substr(10));
  ASSERT_FALSE(tls);
  EXPECT_TRUE(tls.error().message.starts_with("GET https://127.0.0.2:")) << tls.error().message;
}

TEST(FetchAuthConfig, StatusAndDecodeFailures) {
  FakeIdp idp;
  idp.Set(R"({"authConfigStatus":503})");
  auto st = FetchAuthConfig(idp.Host());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "auth-config returned status 503");

  // The status goes back to 200, or the status check would fail first and the number in place of
  // the address would not be decoded.
  idp.Set(R"({"authConfigStatus":200,"authConfig":{"keycloakUrl":5}})");
  EXPECT_FALSE(FetchAuthConfig(idp.Host()));
}

}  // namespace
}  // namespace orvane::auth
