// Token refresh, from a command (GetValidToken) or a stream's background loop.
//
// The loop's thread belongs to its TokenRefreshLoop: Stop wakes it from any
// wait and joins it. The credentials it refreshes are its own copy; other
// processes may rewrite auth.json meanwhile and the last write wins.
#include <ctime>

#include "internal/auth/auth.h"
#include "internal/auth/token.h"
#include "internal/util/util.h"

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

TokenRefreshLoop::TokenRefreshLoop(AuthData auth, RefreshLoopTiming timing)
    : auth_(std::move(auth)), timing_(timing), thread_([this] { run(); }) {}

TokenRefreshLoop::~TokenRefreshLoop() { Stop(); }

void TokenRefreshLoop::Stop() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool TokenRefreshLoop::sleepOrStop(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lk(mu_);
  return wake_.wait_for(lk, d, [this] { return stopping_; });
}

void TokenRefreshLoop::run() {
  using namespace std::chrono;
  for (;;) {
    auto due = system_clock::from_time_t(static_cast<time_t>(auth_.ExpiresAt)) - timing_.margin;
    auto wait = duration_cast<milliseconds>(due - system_clock::now());
    if (wait < timing_.min_wait) wait = timing_.min_wait;
    if (sleepOrStop(wait)) return;
    if (auto st = RefreshToken(auth_); st) {
      util::DebugLog("[auth] token refreshed successfully");
    } else {
      util::DebugLog("[auth] token refresh failed: %s", st.error().message.c_str());
      if (sleepOrStop(timing_.retry_wait)) return;
    }
  }
}

std::unique_ptr<TokenRefreshLoop> StartTokenRefreshLoop(RefreshLoopTiming timing) {
  auto auth = LoadAuth();
  if (!auth) return nullptr;
  return std::make_unique<TokenRefreshLoop>(std::move(*auth), timing);
}

}  // namespace orvane::auth
