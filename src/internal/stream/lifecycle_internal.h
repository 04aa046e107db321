// What the package's files share: the session-event request to the
// broadcast server and the screens' command lines.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "httpc/httpc.h"

namespace orvane::stream {

// A server setting's value for this machine: a URL on localhost or 127.0.0.1
// (any port) gets serverHost as its host and port, the rest kept; any other
// value comes back unchanged.
std::string rewriteLocalURL(std::string_view value, std::string_view serverHost);

// POSTs body (JSON) to /api/lives/session-event of host, giving up after
// timeout.
errors::Result<httpc::Response> postSessionEvent(const std::string& host, const std::string& body,
                                                 std::chrono::milliseconds timeout);

}  // namespace orvane::stream
