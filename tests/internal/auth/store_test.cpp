/*
 * Checks the login file from saving to logout: its exact text and permissions, what loading
 * accepts, the limits on times, and the messages of HandleLogoutCommand. A Sandbox stands in for
 * the home directory and must exist before authFilePath, SaveAuth or LoadAuth is called, so that a
 * test starts without a stored login. The token answer's decoder is tested alone, without a file.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include "internal/auth/auth.h"
#include "internal/auth/token.h"
#include "support/sandbox.h"

namespace orvane::auth {
namespace {

using testsupport::ReadFile;
using testsupport::Sandbox;

AuthData sample() {
  AuthData a;
  a.AccessToken = "at-1";
  a.RefreshToken = "rt-1";
  a.ExpiresAt = 1700000000;
  a.KeycloakURL = "https://id.example";
  a.Realm = "main";
  a.ClientID = "web-cli";
  a.User.Sub = "u-1";
  a.User.PreferredUsername = "alice";
  return a;
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  // The mask keeps the setuid, setgid and sticky bits too, so a stray one fails the comparison.
  return st.st_mode & 07777;
}

TEST(AuthFile, SavedOwnerOnlyIndentedWithoutTrailingNewline) {
  Sandbox sb;
  ASSERT_TRUE(SaveAuth(sample()));
  EXPECT_EQ(authFilePath(), sb.OrvaneHome() + "/auth.json");
  // Compared in full: key order, two-space indentation and the missing final newline are part of
  // the format. Email and picture are empty in the sample and stay out.
  EXPECT_EQ(ReadFile(authFilePath()),
            "{\n"
            "  \"access_token\": \"at-1\",\n"
            "  \"refresh_token\": \"rt-1\",\n"
            "  \"expires_at\": 1700000000,\n"
            "  \"keycloak_url\": \"https://id.example\",\n"
            "  \"realm\": \"main\",\n"
            "  \"client_id\": \"web-cli\",\n"
            "  \"user\": {\n"
            "    \"sub\": \"u-1\",\n"
            "    \"preferred_username\": \"alice\"\n"
            "  }\n"
            "}");
  EXPECT_EQ(modeOf(authFilePath()), 0600u);
  EXPECT_EQ(modeOf(sb.OrvaneHome()), 0700u);
}

TEST(AuthFile, EmailAndPictureWrittenOnlyWhenSet) {
  Sandbox sb;
  auto a = sample();
  a.User.Email = "a@x.org";
  a.User.Picture = "https://p/a.png";
  ASSERT_TRUE(SaveAuth(a));
  std::string text = ReadFile(authFilePath());
  EXPECT_NE(text.find("\"email\": \"a@x.org\",\n    \"picture\": \"https://p/a.png\"\n"),
            std::string::npos)
      << text;
  auto back = LoadAuth();
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->User.Picture, "https://p/a.png");
  EXPECT_EQ(back->ClientID, "web-cli");
  EXPECT_EQ(back->ExpiresAt, 1700000000);
}

TEST(AuthFile, RewriteOfALooseFileLeavesItOwnerOnlyAndNoTemporaryBehind) {
  Sandbox sb;
  std::string path = sb.WriteFile("home/.orvane/auth.json", "{}");
  // Saving over a file that others can read must tighten it rather than keep its mode.
  chmod(path.c_str(), 0644);
  ASSERT_TRUE(SaveAuth(sample()));
  EXPECT_EQ(modeOf(path), 0600u);
  size_t entries = 0;
  for (auto& e : std::filesystem::directory_iterator(sb.OrvaneHome())) {
    (void)e;
    ++entries;
  }
  // A leftover temporary file would make this 2.
  EXPECT_EQ(entries, 1u);
}

TEST(AuthFile, LoadErrors) {
  Sandbox sb;
  auto missing = LoadAuth();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(errors::Kind::kNotFound));
  // The message names the path, so the user can see which file is missing.
  EXPECT_NE(missing.error().message.find(authFilePath()), std::string::npos);

  // First a syntax error, then valid JSON with a string where the time belongs.
  sb.WriteFile("home/.orvane/auth.json", "{not json");
  EXPECT_FALSE(LoadAuth());
  sb.WriteFile("home/.orvane/auth.json", R"({"expires_at":"soon"})");
  EXPECT_FALSE(LoadAuth());
  // Expiry times feed clock arithmetic: out of range is a decode error.
  for (const char* at : {"-9223372036854775808", "9223372036854775807", "18446744073709551615",
                         "-1", "99999999999"}) {
    sb.WriteFile("home/.orvane/auth.json", std::string(R"({"access_token":"a","expires_at":)") + at + "}");
    auto a = LoadAuth();
    EXPECT_FALSE(a) << at;
    // GetValidToken must fail on the load, before the time is used to decide on a refresh.
    auto t = GetValidToken();
    EXPECT_FALSE(t) << at;
  }
  // The accepted range ends between this value and the refused 99999999999.
  sb.WriteFile("home/.orvane/auth.json", R"({"access_token":"a","expires_at":4102444800})");
  EXPECT_TRUE(LoadAuth());
}

TEST(TokenAnswer, LifetimeIsClampedToAYear) {
  struct Row {
    const char* expires_in;
    int64_t want;
  };
  // Values above the limit become the limit and negative ones 0. 1e300 does not fit an int64_t,
  // and converting such a double unclamped would be undefined.
  const Row rows[] = {
      {"300", 300},
      {"1e300", kMaxExpiresInSeconds},
      {"9223372036854775807", kMaxExpiresInSeconds},
      {"-1e300", 0},
      {"-5", 0},
  };
  for (const Row& row : rows) {
    auto a = DecodeTokenAnswer(std::string(R"({"access_token":"a","expires_in":)") + row.expires_in + "}");
    ASSERT_TRUE(a) << row.expires_in;
    EXPECT_EQ(a->expires_in, row.want) << row.expires_in;
  }
}

TEST(AuthFile, OlderFileWithoutClientIdLoads) {
  Sandbox sb;
  // client_id is missing and "extra" is unknown; neither may fail the load.
  sb.WriteFile("home/.orvane/auth.json",
               R"({"access_token":"a","refresh_token":"r","expires_at":5,"keycloak_url":"k","realm":"m",)"
               R"("user":{"sub":"s","preferred_username":"p"},"extra":1})");
  auto a = LoadAuth();
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(a->ClientID, "");
  EXPECT_EQ(a->Realm, "m");
}

TEST(Logout, TwiceSaysLoggedOutThenNotLoggedIn) {
  Sandbox sb;
  ASSERT_TRUE(SaveAuth(sample()));
  std::ostringstream out, err;
  EXPECT_EQ(HandleLogoutCommand(&out, &err), 0);
  EXPECT_EQ(out.str(), "Logged out successfully.\n");
  EXPECT_FALSE(std::filesystem::exists(authFilePath()));
  std::ostringstream out2;
  // A file already gone counts as success, with status 0 and a message of its own.
  EXPECT_EQ(HandleLogoutCommand(&out2, &err), 0);
  EXPECT_EQ(out2.str(), "Not logged in.\n");
  EXPECT_EQ(err.str(), "");
}

TEST(Logout, OtherFailureIsAnErrorWithStatusOne) {
  Sandbox sb;
  // A directory in the file's place cannot be unlinked.
  std::filesystem::create_directories(authFilePath() + "/x");
  std::ostringstream out, err;
  EXPECT_EQ(HandleLogoutCommand(&out, &err), 1);
  EXPECT_EQ(out.str(), "");
  EXPECT_TRUE(err.str().starts_with("Error: ")) << err.str();
}

}  // namespace
}  // namespace orvane::auth
