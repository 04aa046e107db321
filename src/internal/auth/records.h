// The credentials records: what auth.json holds, the user claims of an access
// token and the broadcast server's auth-config answer. Their JSON forms are
// made from one table of fields each (the rules are in jsonutil/record.h);
// auth.json written by earlier versions must keep reading, so a key is never
// renamed.
#pragma once

#include <cstdint>
#include <string>

#include "errors/errors.h"
#include "jsonutil/jsonutil.h"
#include "jsonutil/record.h"

namespace orvane::auth {

struct AuthUserInfo {
  std::string Sub;
  std::string PreferredUsername;
  std::string Email;
  std::string Picture;
};

struct AuthData {
  std::string AccessToken;
  std::string RefreshToken;
  int64_t ExpiresAt = 0;
  std::string KeycloakURL;
  std::string Realm;
  // The OAuth client the login used; refreshes must name the same client.
  std::string ClientID;
  AuthUserInfo User;
};

struct AuthConfigResponse {
  std::string KeycloakURL;
  std::string Realm;
  std::string ClientID;
  bool AuthRequired = false;
};

ORVANE_JSON_RECORD(AuthUserInfo)
ORVANE_JSON_RECORD(AuthData)
ORVANE_JSON_RECORD(AuthConfigResponse)

}  // namespace orvane::auth
