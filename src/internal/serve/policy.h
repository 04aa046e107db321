// Who may ask what of the server, judged by the request's own headers: the
// names it answers for (Host), the pages that may use it (Origin), and the
// headers every answer carries to keep a browser from misusing it.
//
// A web page on the owner's machine reaches the loopback address like any
// local program, so the peer's address alone cannot tell a relay from a page:
// the browser names the page's origin, and a page's request looks different
// (an Origin header, a form's content type). A page from elsewhere that had a
// name of its own resolve to this machine (DNS rebinding) still sends that
// name as its Host, which the server does not answer for.
#pragma once

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::serve {

struct PolicyOptions {
  std::string listen_host;  // the numeric address the server listens on
  std::vector<std::string> allow_hosts;    // more names it answers for (--allow-host)
  std::vector<std::string> allow_origins;  // pages elsewhere that may use the viewer and chat sockets
  std::vector<std::string> allow_embed;    // origins that may frame the pages
};

class Policy {
 public:
  explicit Policy(PolicyOptions options);

  // Whether the Host header names this server (the port is not compared).
  bool HostAllowed(std::string_view host_header);
  // Whether a browser page of this origin may use the viewer and chat
  // sockets: none (not a browser), the server's own, or one allowed.
  bool PageAllowed(const std::optional<std::string>& origin, std::string_view host_header) const;
  // Whether a publishing call may come with this origin: none, or the
  // server's own page.
  static bool PublishingOriginAllowed(const std::optional<std::string>& origin, std::string_view host_header);
  // The headers every answer carries.
  std::vector<std::pair<std::string, std::string>> Headers(std::string_view host_header) const;

 private:
  void refreshInterfaces();

  PolicyOptions options_;
  bool any_address_ = false;  // listening on every address of the machine
  std::set<std::string> names_;       // fixed names, lower case
  std::set<std::string> interfaces_;  // the machine's addresses, when any_address_
  std::chrono::steady_clock::time_point interfaces_read_;
};

// Whether a Content-Type header says JSON (parameters such as the charset
// allowed): what a publishing call must carry, and what an HTML form or a
// page's simple request cannot send without asking the server first.
bool IsJsonContentType(std::string_view content_type);
// "http://HOST[:PORT]" and "https://..." equal to the Host header's origin.
bool SameOrigin(std::string_view origin, std::string_view host_header);

}  // namespace orvane::serve
