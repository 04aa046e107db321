/*
 * Pins the JSON form of the auth records by comparing encoded text in full, which fixes key names,
 * key order and which empty fields are written. Decoding is covered by a round trip and by one
 * type mismatch.
 */
#include "internal/auth/records.h"

#include <gtest/gtest.h>

namespace orvane::auth {
namespace {

using jsonutil::Decode;
using jsonutil::Encode;

TEST(AuthRecords, AuthConfigResponseAlwaysWritten) {
  EXPECT_EQ(Encode(AuthConfigResponse{"https://kc", "r", "cli", true}),
            R"({"keycloakUrl":"https://kc","realm":"r","clientId":"cli","authRequired":true})");
  // Empty fields and a false flag are still written.
  EXPECT_EQ(Encode(AuthConfigResponse{}), R"({"keycloakUrl":"","realm":"","clientId":"","authRequired":false})");
}

TEST(AuthRecords, AuthData) {
  AuthData a{.AccessToken = "at", .RefreshToken = "rt", .ExpiresAt = 100, .KeycloakURL = "https://kc",
             .Realm = "r", .ClientID = "cli", .User = {.Sub = "id", .PreferredUsername = "dev"}};
  EXPECT_EQ(Encode(a),
            R"({"access_token":"at","refresh_token":"rt","expires_at":100,"keycloak_url":"https://kc",)"
            R"("realm":"r","client_id":"cli","user":{"sub":"id","preferred_username":"dev"}})");
  // Set after the first comparison, which showed both left out while empty.
  a.User.Email = "d@x";
  a.User.Picture = "p";
  EXPECT_EQ(Encode(a.User), R"({"sub":"id","preferred_username":"dev","email":"d@x","picture":"p"})");
  EXPECT_EQ(Encode(AuthData{}),
            R"({"access_token":"","refresh_token":"","expires_at":0,"keycloak_url":"","realm":"",)"
            R"("client_id":"","user":{"sub":"","preferred_username":""}})");
  auto back = Decode<AuthData>(Encode(a));
  ASSERT_TRUE(back);
  EXPECT_EQ(Encode(*back), Encode(a));
  // A number where a string belongs fails the whole decode.
  EXPECT_FALSE(Decode<AuthData>(R"({"user":{"sub":5}})"));
}

}  // namespace
}  // namespace orvane::auth
