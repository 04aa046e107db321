// Token refresh, from a command (GetValidToken) or a stream's background loop.
//
// The background refresh runs on its owner's event loop: a timer waits for
// the token to be due, and the refresh (a request and a file write) runs on
// the loop's pool. The credentials it refreshes are its own copy; other
// processes may rewrite auth.json meanwhile and the last write wins.
#include <ctime>

#include "internal/auth/auth.h"
#include "internal/auth/token.h"
#include "internal/util/util.h"
#include "loop/loop.h"
#include "loop/timer.h"

namespace orvane::auth {
namespace {

// GetValidToken refreshes a token that expires within this many seconds.
constexpr int64_t kExpiryMarginSeconds = 30;
// Logins written before the client id was stored used this client.
constexpr char kLegacyClientID[] = "orvane-cli";

int64_t nowSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

}  // namespace

errors::Status RefreshToken(AuthData& auth, std::chrono::milliseconds limit) {
  const std::string client_id = auth.ClientID.empty() ? kLegacyClientID : auth.ClientID;
  auto resp = PostTokenForm(RealmEndpoint(auth.KeycloakURL, auth.Realm, "token"),
                            {{"grant_type", "refresh_token"},
                             {"client_id", client_id},
                             {"refresh_token", auth.RefreshToken}},
                            limit);
  if (!resp) return errors::Fail("refresh request failed", resp.error());
  if (resp->status != 200) {
    return errors::Fail("refresh failed (status " + std::to_string(resp->status) + "): " +
                        Redact(resp->body, {auth.RefreshToken, auth.AccessToken}));
  }
  auto answer = DecodeTokenAnswer(resp->body);
  if (!answer) return errors::Fail("failed to decode token response", answer.error());
  auth.AccessToken = answer->access_token;
  if (!answer->refresh_token.empty()) auth.RefreshToken = answer->refresh_token;
  auth.ExpiresAt = nowSeconds() + answer->expires_in;
  auth.ClientID = client_id;
  if (auto user = DecodeJWTUser(auth.AccessToken)) auth.User = *user;
  return SaveAuth(auth);
}

errors::Result<ValidToken> GetValidToken(std::chrono::milliseconds limit) {
  auto auth = LoadAuth();
  if (!auth) return tl::unexpected(auth.error());
  if (nowSeconds() > auth->ExpiresAt - kExpiryMarginSeconds) {
    if (auto st = RefreshToken(*auth, limit); !st) return errors::Fail("token refresh failed", st.error());
  }
  return ValidToken{auth->AccessToken, std::move(*auth)};
}

struct TokenRefreshLoop::State : std::enable_shared_from_this<TokenRefreshLoop::State> {
  State(loop::Loop& l, AuthData a, RefreshLoopTiming t) : loop(l), auth(std::move(a)), timing(t), timer(l.Io()) {}

  loop::Loop& loop;
  AuthData auth;  // the loop's thread only; a copy goes to the pool
  const RefreshLoopTiming timing;
  loop::Timer timer;
  bool stopped = false;

  void schedule(std::chrono::milliseconds extra) {
    using namespace std::chrono;
    auto due = system_clock::from_time_t(static_cast<time_t>(auth.ExpiresAt)) - timing.margin;
    auto wait = duration_cast<milliseconds>(due - system_clock::now());
    if (wait < timing.min_wait) wait = timing.min_wait;
    timer.After(wait + extra, [self = shared_from_this()] { self->refresh(); });
  }

  void refresh() {
    struct Outcome {
      AuthData auth;
      errors::Status status;
    };
    loop.Compute(
        [copy = auth]() mutable {
          errors::Status st = RefreshToken(copy);
          return Outcome{std::move(copy), std::move(st)};
        },
        [self = shared_from_this()](Outcome out) {
          if (self->stopped) return;
          if (out.status) {
            self->auth = std::move(out.auth);
            util::DebugLog("[auth] token refreshed successfully");
            return self->schedule(std::chrono::milliseconds(0));
          }
          util::DebugLog("[auth] token refresh failed: %s", out.status.error().message.c_str());
          self->schedule(self->timing.retry_wait);
        });
  }
};

TokenRefreshLoop::TokenRefreshLoop(loop::Loop& loop, AuthData auth, RefreshLoopTiming timing)
    : state_(std::make_shared<State>(loop, std::move(auth), timing)) {
  state_->schedule(std::chrono::milliseconds(0));
}

TokenRefreshLoop::~TokenRefreshLoop() { Stop(); }

void TokenRefreshLoop::Stop() {
  state_->stopped = true;
  state_->timer.Cancel();
}

std::unique_ptr<TokenRefreshLoop> StartTokenRefreshLoop(loop::Loop& loop, RefreshLoopTiming timing) {
  auto auth = LoadAuth();
  if (!auth) return nullptr;
  return std::make_unique<TokenRefreshLoop>(loop, std::move(*auth), timing);
}

}  // namespace orvane::auth
