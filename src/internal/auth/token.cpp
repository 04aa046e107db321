#include "internal/auth/token.h"

#include <algorithm>
#include <chrono>

#include "jsonutil/jsonutil.h"

namespace orvane::auth {
namespace {


}  // namespace

std::string RealmEndpoint(const std::string& keycloak_url, const std::string& realm,
                          const std::string& endpoint) {
  // The realm is escaped so that a name from the server cannot reach another path.
  return keycloak_url + "/realms/" + httpc::Escape(realm) + "/protocol/openid-connect/" + endpoint;
}

std::string FormEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char ch : s) {
    if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
        ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out += static_cast<char>(ch);
    } else if (ch == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[ch >> 4];
      out += hex[ch & 15];
    }
  }
  return out;
}

std::string FormEncode(const Form& form) {
  std::string out;
  for (const auto& [k, v] : form) {
    if (!out.empty()) out += '&';
    out += FormEscape(k) + "=" + FormEscape(v);
  }
  return out;
}

errors::Result<httpc::Response> PostTokenForm(const std::string& url, const Form& form,
                                              std::chrono::milliseconds limit) {
  httpc::Request req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  req.body = FormEncode(form);
  req.timeout = limit;
  req.follow_redirects = false;  // a redirect would resend the secrets elsewhere
  return httpc::Do(req);
}

errors::Result<TokenAnswer> DecodeTokenAnswer(const std::string& body) {
  auto j = jsonutil::Parse(body);
  if (!j) return tl::unexpected(j.error());
  if (!j->is_object()) return errors::Fail("token answer is not an object");
  // The expiry is added to the clock: a lifetime beyond a year is taken as a
  // year (the token is refreshed sooner, never later), a negative one as 0.
  TokenAnswer a{jsonutil::String(*j, "access_token"), jsonutil::String(*j, "refresh_token"),
                std::clamp<int64_t>(jsonutil::Int(*j, "expires_in"), 0, kMaxExpiresInSeconds)};
  if (a.access_token.empty()) return errors::Fail("token answer has no access_token");
  return a;
}

std::string Redact(std::string body, const std::vector<std::string>& secrets) {
  for (const auto& s : secrets) {
    if (s.empty()) continue;
    for (size_t at = body.find(s); at != std::string::npos; at = body.find(s, at)) {
      body.replace(at, s.size(), "[redacted]");
      at += 10;
    }
  }
  return body;
}

}  // namespace orvane::auth
