// Login against the broadcast server's OpenID Connect provider (authorisation
// code with PKCE), the stored credentials in <orvane home>/auth.json, and the
// access token every other part of the tool sends to the server, refreshed
// before it expires.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>

#include "errors/errors.h"
#include "internal/auth/pkce.h"
#include "internal/auth/records.h"

namespace orvane::loop {
class Loop;
}

namespace orvane::auth {

// --- Stored credentials ---------------------------------------------------

// <orvane home>/auth.json
std::string authFilePath();
// The read or decode error unchanged; a missing file is a kNotFound error.
errors::Result<AuthData> LoadAuth();
// Writes the file whole, owner-only from the moment it exists.
errors::Status SaveAuth(const AuthData& auth);

// --- Tokens ----------------------------------------------------------------

// A provider that accepts the connection and never answers must not hang a
// login, a sync or a stream start: each token request waits at most this.
inline constexpr std::chrono::milliseconds kTokenRequestTimeout = std::chrono::seconds(30);

// Refreshes auth in place and saves it; auth is unchanged on failure.
errors::Status RefreshToken(AuthData& auth, std::chrono::milliseconds limit = kTokenRequestTimeout);

struct ValidToken {
  std::string access_token;
  AuthData auth;
};
// The stored access token, refreshed first when it expires within 30 seconds.
// Fails when nobody is logged in or a due refresh fails. limit bounds the
// refresh (a hook has well under a second).
errors::Result<ValidToken> GetValidToken(std::chrono::milliseconds limit = kTokenRequestTimeout);

// The user claims of an access token; the signature is not checked (the token
// comes straight from the token endpoint).
errors::Result<AuthUserInfo> DecodeJWTUser(const std::string& token);

// GET protocol::kAuthConfigPath of the broadcast server (host with optional port).
errors::Result<AuthConfigResponse> FetchAuthConfig(const std::string& host);

// --- Browser ---------------------------------------------------------------

// Starts the desktop's opener with the URL and does not wait for it: open on
// macOS (xdg-open when /usr/bin/xdg-open exists there), xdg-open elsewhere.
errors::Status OpenBrowser(const std::string& url);
using BrowserOpener = std::function<errors::Status(const std::string& url)>;

// --- Background refresh ----------------------------------------------------

struct RefreshLoopTiming {
  std::chrono::milliseconds margin{30'000};      // refresh this long before expiry
  std::chrono::milliseconds min_wait{10'000};    // never wait less between attempts
  std::chrono::milliseconds retry_wait{30'000};  // extra pause after a failed refresh
};

// Keeps the token of a running stream fresh on an event loop: a timer until
// the token is due, the refresh itself on the loop's pool. Made, stopped and
// destroyed on the loop's thread. It keeps its own copy of the credentials
// and never re-reads the file.
class TokenRefreshLoop {
 public:
  TokenRefreshLoop(loop::Loop& loop, AuthData auth, RefreshLoopTiming timing);
  ~TokenRefreshLoop();  // Stop
  TokenRefreshLoop(const TokenRefreshLoop&) = delete;
  TokenRefreshLoop& operator=(const TokenRefreshLoop&) = delete;
  // Idempotent. A refresh request under way finishes on the pool (it is
  // bounded); its outcome is then dropped.
  void Stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Loads the credentials once and starts the loop; nullptr when none are stored.
std::unique_ptr<TokenRefreshLoop> StartTokenRefreshLoop(loop::Loop& loop, RefreshLoopTiming timing = {});

// --- Commands ----------------------------------------------------------------

struct LoginOptions {
  BrowserOpener open_browser = OpenBrowser;
  std::chrono::milliseconds callback_wait{std::chrono::minutes(2)};
  std::ostream* out = nullptr;  // standard output when null
  std::ostream* err = nullptr;  // standard error when null
};

// `orvane login`: returns the exit status (0, or 1 after one "Error: " line).
int HandleLoginCommand(const LoginOptions& opts = {});
// `orvane logout`: deletes auth.json; "Not logged in." when there is none.
int HandleLogoutCommand(std::ostream* out = nullptr, std::ostream* err = nullptr);

}  // namespace orvane::auth
