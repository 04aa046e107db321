#include <chrono>

#include "httpc/httpc.h"
#include "internal/auth/auth.h"
#include "internal/util/util.h"

namespace orvane::auth {
namespace {

// A server that accepts the connection and never answers must not hang a
// login or a stream start.
constexpr std::chrono::seconds kAuthConfigTimeout{30};

}  // namespace

errors::Result<AuthConfigResponse> FetchAuthConfig(const std::string& host) {
  httpc::Request req;
  req.url = std::string(util::IsLocalHost(host) ? "http" : "https") + "://" + host +
            "/api/lives/auth-config";
  req.timeout = kAuthConfigTimeout;
  auto resp = httpc::Do(req);
  if (!resp) return tl::unexpected(resp.error());
  if (resp->status != 200)
    return errors::Fail("auth-config returned status " + std::to_string(resp->status));
  return jsonutil::Decode<AuthConfigResponse>(resp->body);
}

}  // namespace orvane::auth
