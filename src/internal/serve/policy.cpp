#include "internal/serve/policy.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace orvane::serve {
namespace {

// An address the machine gained after the start (a new network) is learned
// at most this often, when a request names it.
constexpr auto kInterfacesFresh = std::chrono::seconds(10);

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool portText(std::string_view port) {
  return !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string_view::npos;
}

// The host part of a Host header, lower case, an IPv6 address in brackets;
// empty when the header is not a host name or address with an optional port
// (it may end up in an answer's headers, so nothing else passes).
std::string hostPart(std::string_view header) {
  if (header.empty() || header.size() > 255) return "";
  if (header.starts_with('[')) {
    auto close = header.find(']');
    if (close == std::string_view::npos) return "";
    std::string_view rest = header.substr(close + 1);
    if (!rest.empty() && !(rest.starts_with(':') && portText(rest.substr(1)))) return "";
    std::string out = lower(header.substr(0, close + 1));
    if (out.size() < 3 || out.find_first_not_of("0123456789abcdef:.", 1) != out.size() - 1) return "";
    return out;
  }
  auto colon = header.find(':');
  std::string_view host = header.substr(0, colon);
  if (colon != std::string_view::npos && !portText(header.substr(colon + 1))) return "";
  std::string out = lower(host);
  if (out.empty() || out.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789.-") != std::string::npos) return "";
  if (out.ends_with('.')) out.pop_back();  // "localhost." names the same host
  return out;
}

// The Host form of a numeric address: IPv6 in brackets.
std::string hostForm(const std::string& address) {
  return address.find(':') != std::string::npos ? "[" + lower(address) + "]" : address;
}

bool isAnyAddress(const std::string& host) {
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return v4.s_addr == htonl(INADDR_ANY);
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_UNSPECIFIED(&v6);
  return false;
}

}  // namespace

Policy::Policy(PolicyOptions options) : options_(std::move(options)) {
  // Loopback names are always this machine: no page elsewhere can be given
  // one of them as its Host.
  for (const char* name : {"localhost", "127.0.0.1", "[::1]"}) names_.insert(name);
  for (const auto& h : options_.allow_hosts) names_.insert(hostPart(h));
  any_address_ = isAnyAddress(options_.listen_host);
  if (!any_address_) {
    names_.insert(hostForm(options_.listen_host));
    return;
  }
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) == 0 && name[0]) {
    names_.insert(lower(name));
    names_.insert(lower(name) + ".local");  // its name on the local network (mDNS)
  }
  refreshInterfaces();
}

void Policy::refreshInterfaces() {
  interfaces_read_ = std::chrono::steady_clock::now();
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return;
  interfaces_.clear();
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET)
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, buf, sizeof buf);
    else if (a->ifa_addr->sa_family == AF_INET6)
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, buf, sizeof buf);
    else
      continue;
    interfaces_.insert(hostForm(buf));
  }
  freeifaddrs(list);
}

bool Policy::HostAllowed(std::string_view host_header) {
  const std::string host = hostPart(host_header);
  if (host.empty()) return false;
  if (names_.count(host)) return true;
  if (!any_address_) return false;
  if (interfaces_.count(host)) return true;
  if (std::chrono::steady_clock::now() - interfaces_read_ < kInterfacesFresh) return false;
  refreshInterfaces();
  return interfaces_.count(host) > 0;
}

bool SameOrigin(std::string_view origin, std::string_view host_header) {
  std::string o = lower(origin);
  std::string_view rest;
  if (o.starts_with("http://")) rest = std::string_view(o).substr(7);
  else if (o.starts_with("https://")) rest = std::string_view(o).substr(8);
  else return false;
  return !rest.empty() && rest == lower(host_header);
}

bool Policy::PageAllowed(const std::optional<std::string>& origin, std::string_view host_header) const {
  if (!origin) return true;
  if (SameOrigin(*origin, host_header)) return true;
  const std::string o = lower(*origin);
  return std::any_of(options_.allow_origins.begin(), options_.allow_origins.end(),
                     [&](const std::string& allowed) { return lower(allowed) == o; });
}

bool Policy::PublishingOriginAllowed(const std::optional<std::string>& origin, std::string_view host_header) {
  return !origin || SameOrigin(*origin, host_header);
}

std::vector<std::pair<std::string, std::string>> Policy::Headers(std::string_view host_header) const {
  std::string ancestors = "'none'";
  if (!options_.allow_embed.empty()) {
    ancestors = "'self'";
    for (const auto& o : options_.allow_embed) ancestors += " " + o;
  }
  // The pages load only the server's own scripts (no inline script) and
  // styles, images from it or inside the timeline's records (data:), and talk
  // only to it, over its own WebSocket endpoints. Inline styles are allowed:
  // the terminal (xterm.js) writes its theme and cell sizes as <style>
  // elements and style attributes; a style runs no script, and the pages
  // never put markup from a stream into the document.
  std::string csp =
      "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
      "font-src 'self'; connect-src 'self'";
  const std::string host = hostPart(host_header);
  if (!host.empty()) csp += " ws://" + std::string(host_header) + " wss://" + std::string(host_header);
  csp += "; base-uri 'none'; form-action 'self'; frame-ancestors " + ancestors;
  std::vector<std::pair<std::string, std::string>> out = {
      {"Content-Security-Policy", csp},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
  };
  if (options_.allow_embed.empty()) out.emplace_back("X-Frame-Options", "DENY");
  return out;
}

bool IsJsonContentType(std::string_view content_type) {
  std::string_view type = content_type.substr(0, content_type.find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  return lower(type) == "application/json";
}

}  // namespace orvane::serve
