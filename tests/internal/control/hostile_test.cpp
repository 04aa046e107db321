// Requests a careless or hostile client may send the control socket.
#include <sys/resource.h>
#include <unistd.h>

#include "control_fixture.h"

namespace orvane::control::testing {
namespace {

// Sends the bytes exactly as given, so a test can use headers that an HTTP client would not build.
// The requests ask for Connection: close, because ReadReply otherwise goes on until five seconds
// pass without data.
std::string exchange(const std::string& request) {
  int fd = ConnectControl();
  if (fd < 0) return "<no connection>";
  (void)!write(fd, request.data(), request.size());
  std::string reply = ReadReply(fd);
  close(fd);
  return reply;
}

TEST_F(ControlServerTest, TwoDifferentContentLengthsAreRefused) {
  const std::string head = "POST /image-queued HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n";
  const std::string body = R"({"imageId":"1"})";
  // The first length is the body's true 15 bytes and the second says 2; taking either one would
  // leave the two ends disagreeing about where the request stops.
  std::string reply = exchange(head + "Content-Length: " + std::to_string(body.size()) +
                               "\r\nContent-Length: 2\r\n\r\n" + body);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 ")) << reply;
  EXPECT_NE(reply.find("conflicting content-length"), std::string::npos) << reply;
  EXPECT_TRUE(recorder_.Log().empty());
  // The same length twice says nothing contradictory.
  reply = exchange(head + "Content-Length: " + std::to_string(body.size()) + "\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 ")) << reply;
}

TEST_F(ControlServerTest, ChangeServerRefusesHostsThatAreNotHostAndPort) {
  types::StatusView v;
  v.ServerHost = "dedezudu.live";
  status_.Publish(v);
  // Decoded, these hold a line break with a forged header, a lone newline, an unclosed IPv6
  // bracket and a non-ASCII letter. The others carry a path, a user part and a port above 65535.
  for (const std::string host : {"evil.example%0D%0ASet-Cookie:%20x", "evil.example%0A",
                                 "host/path", "user@host", "host:99999", "%5B::1", "h%C3%A9st"}) {
    SCOPED_TRACE(host);
    auto resp = Do("POST", "/change-server?host=" + host);
    EXPECT_EQ(resp.status, 400);
    EXPECT_EQ(resp.body, "{\"error\":\"invalid host\"}\n");
  }
  EXPECT_TRUE(recorder_.Log().empty()) << "nothing was asked of the state machine";
  EXPECT_EQ(status_.Snapshot().ServerHost, "dedezudu.live");
}

// Screens and hooks connect in bursts: a burst must find room in the queue.
TEST_F(ControlServerTest, BurstOfQuickConnectsIsServedWhole) {
  constexpr int kClients = 500;
  // Both ends of every connection live in this process.
  rlimit rl{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  // A process may raise its soft limit as far as the hard one without privileges. The raised limit
  // stays for later tests in this process.
  rl.rlim_cur = rl.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
  // 500 connections take 1000 descriptors, one at either end; asking for 1500 leaves room for what
  // the process already has open.
  ASSERT_GE(rl.rlim_cur, static_cast<rlim_t>(3 * kClients));
  std::vector<int> fds;
  for (int i = 0; i < kClients; ++i) {
    int fd = ConnectControl();
    if (fd < 0) break;
    fds.push_back(fd);
  }
  EXPECT_EQ(fds.size(), static_cast<size_t>(kClients)) << "connections refused";
  const std::string req = "GET /status HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  // Requests go out only once the connections are open, so the whole burst stands at the server
  // together.
  for (int fd : fds) (void)!write(fd, req.data(), req.size());
  int served = 0;
  for (int fd : fds) {
    if (ReadReply(fd).starts_with("HTTP/1.1 200 ")) ++served;
    close(fd);
  }
  EXPECT_EQ(served, kClients);
}

}  // namespace
}  // namespace orvane::control::testing
