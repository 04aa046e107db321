// The control client of the short-lived processes (hook handler, MCP server):
// one request per call over the Unix socket, nothing kept between calls.
#include <optional>

#include "httpc/httpc.h"
#include "internal/control/control.h"
#include "internal/util/util.h"

namespace orvane::control {
namespace {

// A method is an HTTP token; anything else would corrupt the request line.
bool validMethod(std::string_view m) {
  if (m.empty()) return false;
  for (unsigned char c : m) {
    bool tchar = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
                     std::string_view::npos;
    if (!tchar) return false;
  }
  return true;
}

// The path goes into the request line as it is: no blanks or control bytes.
bool validPath(std::string_view p) {
  if (p.empty() || p.front() != '/') return false;
  for (unsigned char c : p)
    if (c <= ' ' || c == 0x7f) return false;
  return true;
}

errors::Result<std::string> request(const std::string& sockPath, const std::string& method,
                                    const std::string& path, std::optional<std::string> body) {
  if (!validMethod(method)) return errors::Fail("invalid method " + util::Quote(method));
  if (!validPath(path)) return errors::Fail("invalid request path " + util::Quote(path));
  httpc::Request req;
  req.method = method;
  req.url = "http://localhost" + path;
  req.unix_socket = sockPath;
  req.timeout = kClientTimeout;
  req.follow_redirects = false;
  if (body) {
    req.body = std::move(*body);
    req.headers.emplace_back("Content-Type", "application/json");
  }
  auto resp = httpc::Do(req);
  if (!resp) return errors::Fail("control server unavailable", resp.error());
  return std::move(resp->body);
}

}  // namespace

errors::Result<std::string> ControlHTTPRequest(const std::string& sockPath,
                                               const std::string& method,
                                               const std::string& path) {
  return request(sockPath, method, path, std::nullopt);
}

errors::Result<std::string> ControlHTTPRequestWithBody(const std::string& sockPath,
                                                       const std::string& method,
                                                       const std::string& path,
                                                       const std::string& body) {
  return request(sockPath, method, path, body);
}

}  // namespace orvane::control
