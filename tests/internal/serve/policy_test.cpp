// Who may ask what of the server, by the request's own headers.
#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/serve/policy.h"

namespace orvane::serve {
namespace {

TEST(Policy, HostsALoopbackServerAnswersFor) {
  // The allowed name is given in mixed case and asked for in lower case, so case must not matter
  // on either side.
  Policy p({.listen_host = "127.0.0.1", .allow_hosts = {"Broadcast.Example.org"}});
  // The port may be missing or any number, since Policy is not told which one the server listens
  // on; a colon with no digits, or with more than digits after it, is refused.
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1:8377", true},
      {"127.0.0.1", true},
      {"localhost:8377", true},
      {"LOCALHOST:1", true},
      {"localhost.:8377", true},
      {"[::1]:8377", true},
      {"broadcast.example.org", true},     // --allow-host, any case
      {"broadcast.example.org:443", true},
      // A page elsewhere whose name now resolves to this machine.
      {"attacker.example:8377", false},
      {"127.0.0.1.nip.io:8377", false},
      {"10.0.0.5:8377", false},
      {"", false},
      {"127.0.0.1:", false},
      {"127.0.0.1:80x", false},
      {"[::1]x", false},
      {"[::1", false},
      {"localhost:8377\r\nX: y", false},
      {"evil;script-src *", false},
      {"local host", false},
  };
  for (auto [host, want] : cases) EXPECT_EQ(p.HostAllowed(host), want) << host;
}

TEST(Policy, AServerOnEveryAddressAnswersForTheMachinesNames) {
  // No single address to compare with here: the machine's own name and loopback are accepted,
  // other names and addresses are not.
  Policy p({.listen_host = "0.0.0.0"});
  char name[256] = {};
  // The last byte is kept back and stays zero, because gethostname need not terminate a name it
  // had to cut short.
  ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
  EXPECT_TRUE(p.HostAllowed(std::string(name) + ":8377"));
  EXPECT_TRUE(p.HostAllowed("127.0.0.1:8377"));
  EXPECT_FALSE(p.HostAllowed("attacker.example:8377"));
  EXPECT_FALSE(p.HostAllowed("192.0.2.77:8377"));  // TEST-NET: no interface of this machine
}

TEST(Policy, Origins) {
  Policy p({.listen_host = "127.0.0.1", .allow_origins = {"https://watch.example.org"}});
  struct Case {
    // No Origin header at all is not the same as an empty one: the first is allowed, the second
    // refused.
    std::optional<std::string> origin;
    const char* host;
    // What PageAllowed and PublishingOriginAllowed should say. They differ for an origin on the
    // allow list, which may use the page but not publish; the publishing check is static and
    // cannot see that list.
    bool page, publishing;
  };
  const Case cases[] = {
      {std::nullopt, "127.0.0.1:8377", true, true},  // not a browser
      {"http://127.0.0.1:8377", "127.0.0.1:8377", true, true},
      {"HTTP://LocalHost:8377", "localhost:8377", true, true},
      {"http://127.0.0.1:9999", "127.0.0.1:8377", false, false},  // another local port
      {"http://localhost:8377", "127.0.0.1:8377", false, false},  // another origin of the same server
      {"null", "127.0.0.1:8377", false, false},                   // a file opened from disk
      {"https://watch.example.org", "127.0.0.1:8377", true, false},
      {"https://watch.example.org.evil", "127.0.0.1:8377", false, false},
      {"", "127.0.0.1:8377", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin.value_or("(none)") + " to " + c.host);
    EXPECT_EQ(p.PageAllowed(c.origin, c.host), c.page);
    EXPECT_EQ(Policy::PublishingOriginAllowed(c.origin, c.host), c.publishing);
  }
}

TEST(Policy, JsonContentType) {
  // Case, spaces around the type and parameters after the semicolon are ignored, but the type must
  // match whole: application/jsonx fails.
  const std::pair<const char*, bool> cases[] = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {" Application/JSON ;charset=UTF-8", true},
      {"text/plain", false},  // what a page may send anywhere without asking
      {"application/x-www-form-urlencoded", false},
      {"multipart/form-data; boundary=x", false},
      {"application/jsonx", false},
      {"", false},
  };
  for (auto [type, want] : cases) EXPECT_EQ(IsJsonContentType(type), want) << type;
}

TEST(Policy, EveryAnswerForbidsFramingAndForeignScripts) {
  // Gives an empty string for a header that is not there, which is how the last check tells that
  // X-Frame-Options was left out.
  auto header = [](const std::vector<std::pair<std::string, std::string>>& hs, const std::string& name) {
    for (const auto& [n, v] : hs)
      if (n == name) return v;
    return std::string();
  };
  Policy strict({.listen_host = "127.0.0.1"});
  const auto hs = strict.Headers("127.0.0.1:8377");
  const std::string csp = header(hs, "Content-Security-Policy");
  EXPECT_NE(csp.find("script-src 'self';"), std::string::npos) << csp;
  // The request's own host is written into the policy, once each for ws and wss, so that the page
  // can open its sockets.
  EXPECT_NE(csp.find("connect-src 'self' ws://127.0.0.1:8377 wss://127.0.0.1:8377;"), std::string::npos) << csp;
  EXPECT_NE(csp.find("frame-ancestors 'none'"), std::string::npos) << csp;
  // No inline script, nor any script from elsewhere.
  const std::string scripts = csp.substr(csp.find("script-src"), csp.find(';', csp.find("script-src")) - csp.find("script-src"));
  // The cut ends before the semicolon, so equality shows that 'self' is the whole list and no
  // other source follows it.
  EXPECT_EQ(scripts, "script-src 'self'") << csp;
  EXPECT_EQ(header(hs, "X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(header(hs, "Referrer-Policy"), "no-referrer");
  EXPECT_EQ(header(hs, "X-Frame-Options"), "DENY");
  // A Host that is not a host name never reaches the policy's text.
  EXPECT_EQ(header(strict.Headers("x; script-src *"), "Content-Security-Policy").find("script-src *"),
            std::string::npos);

  Policy embeddable({.listen_host = "127.0.0.1", .allow_embed = {"https://blog.example.org"}});
  const auto eh = embeddable.Headers("127.0.0.1:8377");
  EXPECT_NE(header(eh, "Content-Security-Policy").find("frame-ancestors 'self' https://blog.example.org"),
            std::string::npos);
  // This header cannot name a permitted site, and DENY would contradict the frame-ancestors list,
  // so it is not sent once embedding is allowed.
  EXPECT_EQ(header(eh, "X-Frame-Options"), "");
}

}  // namespace
}  // namespace orvane::serve
