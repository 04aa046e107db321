// The fake broadcast server with its identity provider (tests/peers/fake-idp.js),
// and a "browser" that follows the authorisation URL to the callback.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/sandbox.h"
#include "httpc/httpc.h"
#include "internal/auth/base64url.h"
#include "jsonutil/jsonutil.h"
#include "support/peer.h"

namespace orvane::testsupport {

class FakeIdp {
 public:
  FakeIdp() : peer_("fake-idp.js") {}

  std::string Host() const { return "127.0.0.1:" + peer_.Ready(); }
  std::string Base() const { return "http://" + Host(); }

  // Merges a JSON object into the fake's settings.
  void Set(const std::string& settings) { post("/_test/set", settings); }
  // Lets the fake accept a refresh token the test stored itself.
  void AcceptRefreshToken(const std::string& token) { post("/_test/refresh-token", token); }

  // Every request seen, optionally only one kind ("auth-config", "authorize", "token", "sync").
  std::vector<jsonutil::json> Log(const std::string& kind = "") const {
    httpc::Request req;
    req.url = Base() + "/_test/log";
    req.timeout = std::chrono::seconds(5);
    auto r = httpc::Do(req);
    EXPECT_TRUE(r.has_value());
    std::vector<jsonutil::json> out;
    if (!r) return out;
    auto j = jsonutil::Parse(r->body);
    EXPECT_TRUE(j.has_value());
    if (!j) return out;
    for (auto& e : *j)
      if (kind.empty() || e.value("kind", "") == kind) out.push_back(e);
    return out;
  }

 private:
  void post(const std::string& path, const std::string& body) const {
    httpc::Request req;
    req.method = "POST";
    req.url = Base() + path;
    req.body = body;
    req.timeout = std::chrono::seconds(5);
    auto r = httpc::Do(req);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->status, 200) << r->body;
  }

  Peer peer_;
};

// Opens a URL as a browser would: GET, following redirects.
inline httpc::Response Browse(const std::string& url) {
  httpc::Request req;
  req.url = url;
  req.timeout = std::chrono::seconds(10);
  auto r = httpc::Do(req);
  return r ? *r : httpc::Response{};
}

// Sets an environment variable for the life of this object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* v = std::getenv(name)) saved_ = v;
    testsupport::SetEnv(name, value.c_str());
  }
  ~ScopedEnv() {
    if (saved_) testsupport::SetEnv(name_, saved_->c_str());
    else testsupport::SetEnv(name_, std::nullopt);
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

// A minimal JWT (unsigned) carrying the given claims.
inline std::string MakeJWT(const std::string& claims_json) {
  return auth::EncodeBase64URL(R"({"alg":"none","typ":"JWT"})") + "." +
         auth::EncodeBase64URL(claims_json) + ".sig";
}

}  // namespace orvane::testsupport
