// The HTTP client, on libcurl: one call per request, over TCP or a Unix socket.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/errors.h"

namespace orvane::httpc {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;  // with a unix_socket the host part is ignored ("http://unix/status")
  Headers headers;
  std::string body;
  std::string unix_socket;  // path of a Unix-domain socket to connect to instead of TCP
  std::optional<std::chrono::milliseconds> timeout;  // the whole request; unset: no limit
  bool follow_redirects = true;
  // When set, the body is handed over piece by piece instead of collected;
  // returning false ends the transfer (the call then returns what it has).
  std::function<bool(std::string_view)> on_body;
};

struct Response {
  long status = 0;
  Headers headers;  // in arrival order, names as sent
  std::string body;
  // The first value of a header, matched without regard to case; "" when absent.
  std::string Header(std::string_view name) const;
};

// An error only when no response arrived (connection refused, time out, ...):
// a 404 or 500 is a Response.
errors::Result<Response> Do(const Request& req);

// URL-encodes a query or form value (RFC 3986 unreserved characters kept).
std::string Escape(std::string_view s);

}  // namespace orvane::httpc
