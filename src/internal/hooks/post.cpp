/*
 * Sends one hook message to the session's server and offers the outcome in three degrees of
 * strictness. PostToServer makes the request and returns the status of whatever answer came.
 * PostMetadata supplies the stored token and turns a refusal into an error, and HookPostMetadata
 * discards the result so that its caller carries on regardless.
 */
#include <string>

#include "httpc/httpc.h"
#include "internal/auth/auth.h"
#include "internal/hooks/hooks.h"
#include "internal/hooks/internal.h"
#include "internal/protocol/protocol.h"
#include "internal/telemetry/telemetry.h"
#include "internal/util/util.h"

namespace orvane::hooks {

errors::Result<long> PostToServer(const types::SessionFile& session, protocol::Call call,
                                  std::string_view payload, std::chrono::milliseconds timeout,
                                  std::string_view token) {
  // A root span of its own, like the hook's span: the hook process has no
  // trace to join.
  tracing::Span span = telemetry::Tracer().Start(
      "orvane.hook.metadata_post",
      {.attributes = {{"stream.id", session.StreamID}, {"server.host", session.ServerHost}}});
  // Every hook's metadata (prompts, tool inputs and results, plans, answers)
  // and the MCP server's posts pass here; the protocol's client redacts them.
  const httpc::Request req = protocol::BuildRequest({session.ServerHost, std::string(token)}, call,
                                                    std::string(payload), timeout);
  span.SetAttribute("http.url", req.url);
  util::DebugLog("hookPostMetadata: POST %s (payload %zu bytes)", req.url.c_str(), payload.size());

  auto resp = httpc::Do(req);
  if (!resp) {
    span.RecordError(resp.error());
    span.SetStatus(tracing::StatusCode::kError, "request failed");
    util::DebugLog("hookPostMetadata: error: %s", resp.error().message.c_str());
    return errors::Fail("metadata post failed", resp.error());
  }
  span.SetAttribute("http.status_code", resp->status);
  // A refusal marks the span as failed but is still returned as a value; an error result means the
  // request itself failed, so callers must test the status too.
  if (!protocol::Succeeded(resp->status)) {
    span.SetStatus(tracing::StatusCode::kError, "HTTP " + std::to_string(resp->status));
    util::DebugLog("hookPostMetadata: refused status=%ld body=%s", resp->status, resp->body.c_str());
  } else {
    util::DebugLog("hookPostMetadata: success (%ld)", resp->status);
  }
  return resp->status;
}

// A failed lookup yields "", so the post is still attempted, with an empty token.
std::string StoredAccessToken(std::chrono::milliseconds limit) {
  auto token = auth::GetValidToken(limit);
  return token ? token->access_token : std::string();
}

errors::Status PostMetadata(const types::SessionFile& session, std::string_view payload,
                            std::chrono::milliseconds timeout) {
  // The lookup and the request each get the full timeout: 2000 ms means 2000 ms for either, one
  // after the other.
  auto status = PostToServer(session, protocol::Call::kMetadata, payload, timeout, StoredAccessToken(timeout));
  if (!status) return tl::unexpected(status.error());
  // Without this check a 503 would pass for a delivered message.
  if (!protocol::Succeeded(*status)) return errors::Fail("metadata post refused: HTTP " + std::to_string(*status));
  return {};
}

void HookPostMetadata(const types::SessionFile& session, std::string_view payload) {
  (void)PostMetadata(session, payload);
}

}  // namespace orvane::hooks
