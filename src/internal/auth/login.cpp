// `orvane login` and `orvane logout`.
//
// The login runs on the command's thread; the callback server serves on a
// thread of its own (owned by CallbackServer) and hands over exactly one
// result, which this thread waits for with a time limit.
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <iostream>

#include "internal/auth/auth.h"
#include "internal/auth/callback_server.h"
#include "internal/auth/token.h"
#include "internal/util/util.h"

namespace orvane::auth {
namespace {

// Holds references, so both streams must outlive it. Each line is flushed so that progress shows
// while the login waits.
struct Output {
  std::ostream& out;
  std::ostream& err;

  void Line(const std::string& s) { out << s << '\n' << std::flush; }
  // Returns the exit code 1, which lets a handler report and leave in one statement.
  int Fail(const std::string& s) {
    err << "Error: " << s << '\n' << std::flush;
    return 1;
  }
};

bool httpURL(const std::string& url) {
  return url.starts_with("http://") || url.starts_with("https://");
}

std::string displayName(const AuthUserInfo& u) {
  if (!u.PreferredUsername.empty()) return u.PreferredUsername;
  if (!u.Email.empty()) return u.Email;
  return u.Sub;
}

}  // namespace

// Runs the authorisation-code login in order: fetch the configuration, start the callback server,
// send the browser to the provider, wait for the code, exchange it for tokens and save them.
// Nothing is written to auth.json before the last step, so a failure on the way leaves an existing
// login as it was. Returns 0 on success and 1 on failure.
int HandleLoginCommand(const LoginOptions& opts) {
  Output io{opts.out ? *opts.out : std::cout, opts.err ? *opts.err : std::cerr};
  std::string host = util::GetServerHost();
  io.out << "Discovering auth configuration from " << host << "...\n" << std::flush;

  auto cfg = FetchAuthConfig(host);
  if (!cfg) return io.Fail("could not fetch auth config: " + cfg.error().message);
  if (!cfg->AuthRequired)
    io.Line("Note: authentication is not required on this server, but you can still log in.");
  // The provider's address goes to the browser opener and receives the code:
  // only a web address is accepted.
  if (cfg->KeycloakURL.empty() || cfg->Realm.empty() || cfg->ClientID.empty() ||
      !httpURL(cfg->KeycloakURL))
    return io.Fail("server did not return valid auth configuration.");

  // The verifier stays in this process until the token exchange; the browser's URL carries just
  // its SHA-256 challenge.
  auto verifier = GeneratePKCEVerifier();
  auto state = GenerateState();
  if (!verifier || !state)
    return io.Fail("could not generate login values: " +
                   (verifier ? state.error() : verifier.error()).message);
  std::string challenge = GeneratePKCEChallenge(*verifier);

  // The server must be listening before the URL is built, because the redirect address contains
  // its port.
  auto server = CallbackServer::Start(*state);
  if (!server) return io.Fail("could not start local server: " + server.error().message);
  // The token request below repeats this exact string, since OAuth has the provider compare it
  // with the one sent to the authorisation endpoint.
  std::string redirect = "http://localhost:" + std::to_string((*server)->Port()) + "/callback";

  std::string url = RealmEndpoint(cfg->KeycloakURL, cfg->Realm, "auth") + "?" +
                    FormEncode({{"client_id", cfg->ClientID},
                                {"response_type", "code"},
                                {"redirect_uri", redirect},
                                {"scope", "openid profile email"},
                                {"code_challenge", challenge},
                                {"code_challenge_method", "S256"},
                                {"state", *state}});
  // The URL is printed before the opener runs and the opener's result is ignored, so a user
  // without a working browser command can still visit it by hand.
  io.out << "Opening browser to log in... (or visit: " << url << ")\n" << std::flush;
  (void)opts.open_browser(url);

  // Two layers come back: an empty optional means no callback in time, while a present Result
  // holds either the code or the error that the callback reported.
  auto result = (*server)->Wait(opts.callback_wait);
  (*server)->Close();
  if (!result) {
    // Whole minutes are shown when there are any, rounded down: 300000 ms reads "5 minutes", 90000
    // ms reads "1 minute" and 500 ms reads "500 ms".
    auto minutes = std::chrono::duration_cast<std::chrono::minutes>(opts.callback_wait).count();
    auto shown = minutes > 0 ? std::to_string(minutes) + (minutes == 1 ? " minute" : " minutes")
                             : std::to_string(opts.callback_wait.count()) + " ms";
    return io.Fail("login timed out (" + shown + ")");
  }
  if (!*result) return io.Fail(result->error().message);
  // A reference into result, which lives until the function returns.
  const std::string& code = **result;

  auto resp = PostTokenForm(RealmEndpoint(cfg->KeycloakURL, cfg->Realm, "token"),
                            {{"grant_type", "authorization_code"},
                             {"client_id", cfg->ClientID},
                             {"code", code},
                             {"redirect_uri", redirect},
                             {"code_verifier", *verifier}},
                            kTokenRequestTimeout);
  if (!resp) return io.Fail("token exchange failed: " + resp.error().message);
  if (resp->status != 200) {
    // A provider may echo the request in its error text, so the code and verifier are blanked
    // before the body is printed.
    return io.Fail("token exchange failed (status " + std::to_string(resp->status) +
                   "): " + Redact(resp->body, {code, *verifier}));
  }
  auto answer = DecodeTokenAnswer(resp->body);
  if (!answer) return io.Fail("failed to decode token response: " + answer.error().message);

  // The claims are used for display and kept with the login. A token that cannot be read as a JWT
  // costs a warning, not the login, and user stays empty.
  AuthUserInfo user;
  if (auto u = DecodeJWTUser(answer->access_token)) {
    user = *u;
  } else {
    io.err << "Warning: could not decode user info from token: " << u.error().message << '\n'
           << std::flush;
  }

  AuthData auth;
  auth.AccessToken = answer->access_token;
  auth.RefreshToken = answer->refresh_token;
  // Turns a lifetime into a Unix time. DecodeTokenAnswer has clamped expires_in to between 0 and
  // one year, so the sum stays in range.
  auth.ExpiresAt = static_cast<int64_t>(std::time(nullptr)) + answer->expires_in;
  auth.KeycloakURL = cfg->KeycloakURL;
  auth.Realm = cfg->Realm;
  auth.ClientID = cfg->ClientID;
  auth.User = user;
  if (auto st = SaveAuth(auth); !st) return io.Fail("failed to save auth: " + st.error().message);

  io.Line("Logged in as " + displayName(user));
  return 0;
}

// Deletes the local auth.json and sends nothing to the provider. A file that is already gone
// counts as success, so repeating the command still returns 0.
int HandleLogoutCommand(std::ostream* out, std::ostream* err) {
  Output io{out ? *out : std::cout, err ? *err : std::cerr};
  std::string path = authFilePath();
  if (unlink(path.c_str()) != 0) {
    int e = errno;
    if (e == ENOENT) {
      io.Line("Not logged in.");
      return 0;
    }
    return io.Fail("remove " + path + ": " + errors::Errno(e));
  }
  io.Line("Logged out successfully.");
  return 0;
}

}  // namespace orvane::auth
