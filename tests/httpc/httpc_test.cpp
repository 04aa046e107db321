#include "httpc/httpc.h"

#include <gtest/gtest.h>

#include "jsonutil/jsonutil.h"
#include "support/peer.h"
#include "support/sandbox.h"

namespace orvane::httpc {
namespace {

using testsupport::Peer;

TEST(Do, SendsMethodHeadersAndBody) {
  Peer server("http-echo.js");
  Request req;
  req.method = "POST";
  req.url = "http://127.0.0.1:" + server.Ready() + "/api/x?y=1";
  req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer t"}};
  req.body = R"({"a":1})";
  auto r = Do(req);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->Header("content-type"), "application/json");
  auto j = jsonutil::Parse(r->body);
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["method"], "POST");
  EXPECT_EQ((*j)["url"], "/api/x?y=1");
  EXPECT_EQ((*j)["body"], R"({"a":1})");
  EXPECT_EQ((*j)["headers"]["authorization"], "Bearer t");
  EXPECT_EQ((*j)["headers"]["content-type"], "application/json");
  EXPECT_FALSE((*j)["headers"].contains("expect"));
}

TEST(Do, ErrorStatusIsAResponseAndRedirectsAreFollowed) {
  Peer server("http-echo.js");
  std::string base = "http://127.0.0.1:" + server.Ready();
  auto r = Do({.url = base + "/status/418"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 418);
  EXPECT_EQ(r->body, "short and stout");
  EXPECT_EQ(r->Header("X-REASON"), "teapot");
  r = Do({.url = base + "/redirect"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ((*jsonutil::Parse(r->body))["url"], "/echo?from=redirect");
}

TEST(Do, UnixSocket) {
  testsupport::Sandbox sb;
  Peer server("http-echo.js", {sb.Path("s.sock")});
  auto r = Do({.method = "DELETE", .url = "http://unix/thing", .unix_socket = sb.Path("s.sock")});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ((*jsonutil::Parse(r->body))["method"], "DELETE");
}

TEST(Do, TimeoutAndRefusedAreErrors) {
  Peer server("http-echo.js");
  auto r = Do({.url = "http://127.0.0.1:" + server.Ready() + "/hang",
               .timeout = std::chrono::milliseconds(300)});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(errors::Kind::kTimeout));
  testsupport::Sandbox sb;
  r = Do({.url = "http://unix/x", .unix_socket = sb.Path("none.sock")});
  ASSERT_FALSE(r);
}

TEST(Do, StreamingBodyCanStopEarly) {
  Peer server("http-echo.js");
  std::string got;
  auto r = Do({.url = "http://127.0.0.1:" + server.Ready() + "/echo",
               .on_body = [&](std::string_view piece) {
                 got.append(piece);
                 return false;
               }});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(got.empty());
  EXPECT_TRUE(r->body.empty());
}

TEST(Escape, KeepsUnreservedOnly) {
  EXPECT_EQ(Escape("a b/c?d=e&f~g.h-i_j"), "a%20b%2Fc%3Fd%3De%26f~g.h-i_j");
}

}  // namespace
}  // namespace orvane::httpc
