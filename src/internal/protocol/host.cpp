/*
 * Tells local development hosts from others, builds server and viewer links to match, and checks
 * the form of a host. The builders join their arguments as given, with no check or escaping, so
 * ValidServerHost has to run on an outside host before they do. It returns at the first rule
 * broken, with the reason in the error.
 */
#include <cctype>

#include "internal/protocol/protocol.h"
#include "internal/util/util.h"

namespace orvane::protocol {

bool IsLocalHost(std::string_view host) {
  return host.starts_with("localhost") || host.starts_with("127.0.0.1");
}

std::string HTTPScheme(std::string_view host) { return IsLocalHost(host) ? "http" : "https"; }

std::string ServerURL(std::string_view host, std::string_view path) {
  return HTTPScheme(host) + "://" + std::string(host) + std::string(path);
}

std::string BuildViewerURL(std::string_view host, std::string_view streamId) {
  if (IsLocalHost(host)) return "http://" + std::string(host) + "/lives/" + std::string(streamId);
  // With no colon, find gives npos and substr keeps the whole host; "example.com:8443" becomes
  // "example.com".
  std::string_view name = host.substr(0, host.find(':'));
  return "https://" + std::string(name) + "/lives/" + std::string(streamId);
}

errors::Status ValidServerHost(std::string_view host) {
  constexpr size_t kMaxHostBytes = 255;
  auto bad = [&](const char* why) {
    return errors::Fail("invalid server host " + util::Quote(host) + ": " + why, errors::Kind::kInvalid);
  };
  if (host.empty()) return bad("empty");
  if (host.size() > kMaxHostBytes) return bad("too long");
  std::string_view name = host, port;
  if (host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return bad("unclosed bracket");
    // close is at least 1 here, so the length cannot wrap; "[]" gives an empty inner.
    std::string_view inner = host.substr(1, close - 1);
    if (inner.empty() || inner.find(':') == std::string_view::npos) return bad("not an IPv6 address");
    for (char c : inner) {
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return bad("not an IPv6 address");
    }
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return bad("text after the address");
      port = rest.substr(1);
      if (port.empty()) return bad("empty port");
    }
  } else {
    // The first colon splits, so a second one lands in the port: "a:1:2" gives port "1:2", refused
    // as not a number.
    size_t colon = host.find(':');
    if (colon != std::string_view::npos) {
      name = host.substr(0, colon);
      port = host.substr(colon + 1);
      if (port.empty()) return bad("empty port");
    }
    if (name.empty()) return bad("empty name");
    for (char c : name) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') return bad("character not allowed");
    }
  }
  if (!port.empty()) {
    // Five digits reach at most 99999, so n cannot overflow before the range check.
    if (port.size() > 5) return bad("port out of range");
    unsigned n = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return bad("port not a number");
      n = n * 10 + static_cast<unsigned>(c - '0');
    }
    if (n < 1 || n > 65535) return bad("port out of range");
  }
  return {};
}

}  // namespace orvane::protocol
