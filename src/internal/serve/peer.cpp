/*
 * Interprets address text for the server: whether a peer is loopback, and which host and port a
 * listen setting names. Addresses go through inet_pton, so only numeric forms count and no name is
 * ever looked up.
 */
#include <arpa/inet.h>

#include <cstring>

#include "internal/serve/serve.h"
#include "internal/session/session.h"

namespace orvane::serve {

bool IsLoopbackPeer(std::string_view address) {
  std::string text(address);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

errors::Result<ListenAddress> ParseListen(std::string_view text) {
  auto bad = [&](const char* why) {
    return errors::Fail("invalid listen address \"" + std::string(text) + "\": " + why, errors::Kind::kInvalid);
  };
  std::string host;
  std::string_view port;
  if (text.starts_with("[")) {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return bad("want [ADDRESS]:PORT");
    host = std::string(text.substr(1, close - 1));
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return bad("want HOST:PORT");
    host = std::string(text.substr(0, colon));
    port = text.substr(colon + 1);
    // The split is at the last colon, so "::1:8080" leaves "::1" as the host and is refused here.
    if (host.find(':') != std::string::npos) return bad("write an IPv6 address in brackets");
  }
  if (host == "localhost") host = "127.0.0.1";
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, host.c_str(), &v4) != 1 && inet_pton(AF_INET6, host.c_str(), &v6) != 1)
    return bad("the host must be a numeric address");
  // At most five digits keeps stoul from overflowing; 99999 still gets through to the range check
  // below.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos)
    return bad("the port must be a number");
  const unsigned long n = std::stoul(std::string(port));
  if (n > 65535) return bad("the port must be at most 65535");
  return ListenAddress{.host = host, .port = static_cast<uint16_t>(n)};
}

std::string DefaultDataDir() { return session::OrvaneDir() + "/server"; }

}  // namespace orvane::serve
