#include <string>

#include "httpc/httpc.h"
#include "internal/auth/auth.h"
#include "internal/hooks/hooks.h"
#include "internal/hooks/internal.h"
#include "internal/redact/redact.h"
#include "internal/telemetry/telemetry.h"
#include "internal/util/util.h"

namespace orvane::hooks {

errors::Result<long> PostToServer(const types::SessionFile& session, std::string_view path,
                                  std::string_view payload, std::chrono::milliseconds timeout,
                                  std::string_view token) {
  // A root span of its own, like the hook's span: the hook process has no
  // trace to join.
  tracing::Span span = telemetry::Tracer().Start(
      "orvane.hook.metadata_post",
      {.attributes = {{"stream.id", session.StreamID}, {"server.host", session.ServerHost}}});
  const std::string url = util::ServerURL(session.ServerHost, path);
  span.SetAttribute("http.url", url);
  util::DebugLog("hookPostMetadata: POST %s (payload %zu bytes)", url.c_str(), payload.size());

  httpc::Request req;
  req.method = "POST";
  req.url = url;
  // Every hook's metadata (prompts, tool inputs and results, plans, answers)
  // and the MCP server's posts pass here: the one door to the server.
  req.body = redact::JSON(payload);
  req.headers = {{"Content-Type", "application/json"}};
  if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + std::string(token));
  req.timeout = timeout;

  auto resp = httpc::Do(req);
  if (!resp) {
    span.RecordError(resp.error());
    span.SetStatus(tracing::StatusCode::kError, "request failed");
    util::DebugLog("hookPostMetadata: error: %s", resp.error().message.c_str());
    return errors::Fail("metadata post failed", resp.error());
  }
  span.SetAttribute("http.status_code", resp->status);
  if (resp->status != 200) {
    span.SetStatus(tracing::StatusCode::kError, "HTTP " + std::to_string(resp->status));
    util::DebugLog("hookPostMetadata: non-200 status=%ld body=%s", resp->status, resp->body.c_str());
  } else {
    util::DebugLog("hookPostMetadata: success (200)");
  }
  return resp->status;
}

std::string StoredAccessToken(std::chrono::milliseconds limit) {
  auto token = auth::GetValidToken(limit);
  return token ? token->access_token : std::string();
}

errors::Status PostMetadata(const types::SessionFile& session, std::string_view payload,
                            std::chrono::milliseconds timeout) {
  auto status = PostToServer(session, "/api/lives/metadata", payload, timeout, StoredAccessToken(timeout));
  if (!status) return tl::unexpected(status.error());
  if (*status != 200) return errors::Fail("metadata post refused: HTTP " + std::to_string(*status));
  return {};
}

void HookPostMetadata(const types::SessionFile& session, std::string_view payload) {
  (void)PostMetadata(session, payload);
}

}  // namespace orvane::hooks
