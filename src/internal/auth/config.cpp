#include <chrono>

#include "internal/auth/auth.h"
#include "internal/protocol/protocol.h"

namespace orvane::auth {
namespace {

// A server that accepts the connection and never answers must not hang a
// login or a stream start.
constexpr std::chrono::seconds kAuthConfigTimeout{30};

}  // namespace

errors::Result<AuthConfigResponse> FetchAuthConfig(const std::string& host) {
  auto resp = protocol::Send({.host = host}, protocol::Call::kAuthConfig, "", kAuthConfigTimeout);
  if (!resp) return tl::unexpected(resp.error());
  if (!protocol::Succeeded(resp->status))
    return errors::Fail("auth-config returned status " + std::to_string(resp->status));
  return jsonutil::Decode<AuthConfigResponse>(resp->body);
}

}  // namespace orvane::auth
