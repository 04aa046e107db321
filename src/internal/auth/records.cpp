/*
 * Ties each credentials struct to its JSON keys through a constexpr table, which the macros at the
 * end attach to the type. Loading and saving elsewhere go through these tables, so a new struct
 * member needs a row here to be stored.
 */
#include "internal/auth/records.h"

namespace orvane::auth {
namespace {

using jsonutil::Field;
using jsonutil::kMaxUnixSeconds;
using jsonutil::OmitEmpty;
using jsonutil::Ranged;
using jsonutil::Record;

constexpr auto kAuthUserInfo = Record("user info",
    Field("sub", &AuthUserInfo::Sub),
    Field("preferred_username", &AuthUserInfo::PreferredUsername),
    OmitEmpty("email", &AuthUserInfo::Email),
    OmitEmpty("picture", &AuthUserInfo::Picture));

// The range on expires_at matters because the refresh loop turns it into a clock time. The user
// row nests the AuthUserInfo record.
constexpr auto kAuthData = Record("auth data",
    Field("access_token", &AuthData::AccessToken),
    Field("refresh_token", &AuthData::RefreshToken),
    Ranged("expires_at", &AuthData::ExpiresAt, 0, kMaxUnixSeconds),
    Field("keycloak_url", &AuthData::KeycloakURL),
    Field("realm", &AuthData::Realm),
    Field("client_id", &AuthData::ClientID),
    Field("user", &AuthData::User));

// These keys are camel case, unlike those of auth.json, because they belong to the server's
// answer.
constexpr auto kAuthConfigResponse = Record("auth config",
    Field("keycloakUrl", &AuthConfigResponse::KeycloakURL),
    Field("realm", &AuthConfigResponse::Realm),
    Field("clientId", &AuthConfigResponse::ClientID),
    Field("authRequired", &AuthConfigResponse::AuthRequired));

}  // namespace

ORVANE_JSON_RECORD_DEFINE(AuthUserInfo, kAuthUserInfo)
ORVANE_JSON_RECORD_DEFINE(AuthData, kAuthData)
ORVANE_JSON_RECORD_DEFINE(AuthConfigResponse, kAuthConfigResponse)

}  // namespace orvane::auth
