// The identity provider's OpenID Connect endpoints as the login and the
// refresh reach them, and the token endpoint's answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "errors/errors.h"
#include "httpc/httpc.h"

namespace orvane::auth {

using Form = std::vector<std::pair<std::string, std::string>>;

// The longest token lifetime taken from an answer (one year, in seconds).
inline constexpr int64_t kMaxExpiresInSeconds = 365 * 24 * 3600;

struct TokenAnswer {
  std::string access_token;
  std::string refresh_token;
  int64_t expires_in = 0;
};

// "<keycloak>/realms/<realm>/protocol/openid-connect/<endpoint>"
std::string RealmEndpoint(const std::string& keycloak_url, const std::string& realm,
                          const std::string& endpoint);

// Query and form encoding: unreserved characters kept, space as "+".
std::string FormEscape(std::string_view s);
std::string FormEncode(const Form& form);

// POSTs the form to the token endpoint with a bounded wait. An error only
// when no answer arrived; any status is returned.
errors::Result<httpc::Response> PostTokenForm(const std::string& url, const Form& form,
                                              std::chrono::milliseconds limit);

// Reads access_token, refresh_token and expires_in (clamped to
// 0..kMaxExpiresInSeconds); an answer without an access token is an error too.
errors::Result<TokenAnswer> DecodeTokenAnswer(const std::string& body);

// body with every occurrence of each secret replaced, for error texts that
// quote what a server answered.
std::string Redact(std::string body, const std::vector<std::string>& secrets);

}  // namespace orvane::auth
