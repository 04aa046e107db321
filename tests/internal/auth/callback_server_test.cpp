#include "internal/auth/callback_server.h"

#include <gtest/gtest.h>

#include "httpc/httpc.h"

namespace orvane::auth {
namespace {

using namespace std::chrono_literals;

httpc::Response get(int port, const std::string& path_and_query) {
  httpc::Request req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + path_and_query;
  req.timeout = 5s;
  auto r = httpc::Do(req);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  return r ? *r : httpc::Response{};
}

TEST(CallbackServer, HandsOverTheCodeAfterTheBrowserGotItsPage) {
  auto s = CallbackServer::Start("st-1");
  ASSERT_TRUE(s) << s.error().message;
  ASSERT_GT((*s)->Port(), 0);
  auto resp = get((*s)->Port(), "/callback?state=st-1&code=the%2Fcode");
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.Header("Content-Type"), "text/html");
  EXPECT_NE(resp.body.find("<h2>Login successful!</h2>"), std::string::npos);
  auto got = (*s)->Wait(2s);
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->has_value()) << got->error().message;
  EXPECT_EQ(**got, "the/code");
}

TEST(CallbackServer, ReportsEveryKindOfFailedCallback) {
  struct Case {
    std::string query;
    int status;
    std::string body;
    std::string error;
  } cases[] = {
      {"?state=other&code=abc", 400, "Invalid state parameter", "state mismatch"},
      {"?code=abc", 400, "Invalid state parameter", "state mismatch"},
      {"?state=st-1&error=access_denied&error_description=User+said+no", 400, "Login failed",
       "login failed: User said no"},
      {"?state=st-1&error=access_denied", 400, "Login failed", "login failed: access_denied"},
      {"?state=st-1", 400, "Login failed", "login failed: "},
  };
  for (const auto& c : cases) {
    auto s = CallbackServer::Start("st-1");
    ASSERT_TRUE(s);
    auto resp = get((*s)->Port(), "/callback" + c.query);
    EXPECT_EQ(resp.status, c.status) << c.query;
    EXPECT_NE(resp.body.find(c.body), std::string::npos) << c.query << ": " << resp.body;
    auto got = (*s)->Wait(2s);
    ASSERT_TRUE(got.has_value()) << c.query;
    ASSERT_FALSE(got->has_value()) << c.query;
    EXPECT_EQ(got->error().message, c.error) << c.query;
  }
}

TEST(CallbackServer, OtherPathsAreNotFoundAndDeliverNothing) {
  auto s = CallbackServer::Start("st-1");
  ASSERT_TRUE(s);
  EXPECT_EQ(get((*s)->Port(), "/").status, 404);
  EXPECT_EQ(get((*s)->Port(), "/callbackx?state=st-1&code=abc").status, 404);
  EXPECT_FALSE((*s)->Wait(100ms).has_value());
}

TEST(CallbackServer, OnlyTheFirstResultCounts) {
  auto s = CallbackServer::Start("st-1");
  ASSERT_TRUE(s);
  EXPECT_EQ(get((*s)->Port(), "/callback?state=bad").status, 400);
  EXPECT_EQ(get((*s)->Port(), "/callback?state=st-1&code=late").status, 200);
  auto got = (*s)->Wait(2s);
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->has_value());
  EXPECT_EQ(got->error().message, "state mismatch");
}

TEST(CallbackServer, ClosedServerNoLongerListens) {
  auto s = CallbackServer::Start("st-1");
  ASSERT_TRUE(s);
  int port = (*s)->Port();
  (*s)->Close();
  httpc::Request req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/callback?state=st-1&code=x";
  req.timeout = 2s;
  EXPECT_FALSE(httpc::Do(req).has_value());
  EXPECT_FALSE((*s)->Wait(10ms).has_value());
}

}  // namespace
}  // namespace orvane::auth
