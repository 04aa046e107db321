/*
 * Posts one JSON session event to the given host and returns what httpc::Do yields, without
 * examining the answer.
 */
#include "internal/stream/lifecycle_internal.h"
#include "internal/util/util.h"

namespace orvane::stream {

errors::Result<httpc::Response> postSessionEvent(const std::string& host, const std::string& body,
                                                 std::chrono::milliseconds timeout, const std::string& bearer) {
  httpc::Request req;
  req.method = "POST";
  req.url = util::ServerURL(host, "/api/lives/session-event");
  req.headers = {{"Content-Type", "application/json"}};
  // An empty bearer leaves the Authorization header out altogether, rather than sending a blank
  // token.
  if (!bearer.empty()) req.headers.emplace_back("Authorization", "Bearer " + bearer);
  req.body = body;
  req.timeout = timeout;
  return httpc::Do(req);
}

}  // namespace orvane::stream
