/*
 * Holds two address readers to tables: which peer addresses count as loopback, and which listen
 * texts parse, with the host and port they give.
 */
#include <gtest/gtest.h>

#include "internal/serve/serve.h"

namespace orvane::serve {
namespace {

TEST(IsLoopbackPeer, Table) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true},        {"127.255.3.4", true},        {"::1", true},
      {"::ffff:127.0.0.1", true}, {"::ffff:127.9.9.9", true},   {"192.0.2.2", false},
      {"10.0.0.1", false},        {"0.0.0.0", false},           {"128.0.0.1", false},
      {"::", false},              {"::ffff:192.168.1.1", false}, {"fe80::1", false},
      {"::2", false},             {"", false},                  {"localhost", false},
      {"127.0.0.1x", false},      {"1.127.0.0", false},
  };
  for (auto [address, want] : cases) EXPECT_EQ(IsLoopbackPeer(address), want) << address;
}

TEST(ParseListen, Table) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    int port;
  };
  const Case cases[] = {
      {"127.0.0.1:8377", true, "127.0.0.1", 8377},
      {"0.0.0.0:0", true, "0.0.0.0", 0},
      {"localhost:80", true, "127.0.0.1", 80},
      {"[::1]:9000", true, "::1", 9000},
      {"[::]:65535", true, "::", 65535},
      {"127.0.0.1", false, "", 0},
      {"127.0.0.1:", false, "", 0},
      {"127.0.0.1:65536", false, "", 0},
      {"127.0.0.1:-1", false, "", 0},
      {"::1:80", false, "", 0},
      {"[::1]80", false, "", 0},
      {"example.com:80", false, "", 0},
      {":80", false, "", 0},
  };
  for (const auto& c : cases) {
    auto got = ParseListen(c.text);
    // Fatal, because reading the host of a failed result further down would be undefined.
    ASSERT_EQ(got.has_value(), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_NE(got.error().message.find("invalid listen address"), std::string::npos) << c.text;
      continue;
    }
    EXPECT_EQ(got->host, c.host) << c.text;
    EXPECT_EQ(got->port, c.port) << c.text;
  }
}

}  // namespace
}  // namespace orvane::serve
