/*
 * Checks what the two client calls for the control socket return when a server answers, and how
 * their errors tell a missing or silent server from a request that could not be built. The plain
 * tests make their own sandbox and have no working server behind the path. Those on
 * ControlServerTest talk to the fixture's real server, then read its recorder to see what got
 * through.
 */
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "control_fixture.h"

namespace orvane::control::testing {
namespace {

constexpr char kPrefix[] = "control server unavailable: ";

bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

TEST(ControlClient, WithoutAServerBothCallsReportTheServerUnavailable) {
  testsupport::Sandbox sandbox;
  auto a = ControlHTTPRequest(ControlSocketPath(), "GET", "/status");
  ASSERT_FALSE(a.has_value());
  EXPECT_TRUE(startsWith(a.error().message, kPrefix)) << a.error().message;
  EXPECT_GT(a.error().message.size(), std::strlen(kPrefix)) << "the cause follows";

  auto b = ControlHTTPRequestWithBody(ControlSocketPath(), "POST", "/stop-broadcast", "{}");
  ASSERT_FALSE(b.has_value());
  EXPECT_TRUE(startsWith(b.error().message, kPrefix)) << b.error().message;
}

TEST(ControlClient, ARequestThatCannotBeBuiltIsNotATransportFailure) {
  testsupport::Sandbox sandbox;
  // A space in the method, an empty method, a space in the query, and a path without its leading
  // slash. No server runs here, so an unprefixed error shows that the request was judged by itself
  // and not by the failed connection.
  for (auto [method, path] : {std::pair{"GE T", "/status"}, {"", "/status"},
                              {"GET", "/status?x=a b"}, {"GET", "status"}}) {
    auto r = ControlHTTPRequest(ControlSocketPath(), method, path);
    ASSERT_FALSE(r.has_value()) << method << " " << path;
    EXPECT_FALSE(startsWith(r.error().message, kPrefix)) << r.error().message;
  }
}

TEST_F(ControlServerTest, ClientReturnsTheBodyWhateverTheStatus) {
  auto r = ControlHTTPRequest(ControlSocketPath(), "POST", "/fkey");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  // The server gives this reply with status 400, yet the call succeeds: a caller sees only the
  // text and must find the refusal in it.
  EXPECT_EQ(*r, "{\"error\":\"key parameter required\"}\n");

  auto notAllowed = ControlHTTPRequest(ControlSocketPath(), "GET", "/fkey?key=f2");
  ASSERT_TRUE(notAllowed.has_value());
  EXPECT_EQ(*notAllowed, "method not allowed\n");

  auto status = ControlHTTPRequest(ControlSocketPath(), "GET", "/status");
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status,
            R"({"failed":[],"metadataDropped":0,"pendingImages":0,"phase":"menu","pinCode":"","reconnecting":[],"redact":true,"redactions":0,"streamId":"","uptime":"","url":"",)"
            R"("viewers":0})");
  EXPECT_TRUE(recorder_.Log().empty());
}

TEST_F(ControlServerTest, ClientSendsTheBodyAndTheQuery) {
  auto r = ControlHTTPRequestWithBody(ControlSocketPath(), "POST",
                                      "/stop-broadcast?message=from%20query",
                                      R"({"conclusion":"done","gitCommit":"c0ffee"})");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(*r,
            "{\"ok\":true,\"message\":\"Session will end in 10 seconds. Final metadata and "
            "transcript will be flushed before disconnecting.\"}");
  ASSERT_TRUE(recorder_.WaitFor(1));
  // The message comes from the query with %20 decoded, the conclusion and commit from the body.
  // The last field, the branch, was not sent and stays empty.
  EXPECT_EQ(recorder_.Log(), (std::vector<std::string>{"stop(from query|done|c0ffee|)"}));
}

TEST(ControlClient, AServerThatNeverAnswersFailsAfterTheTimeLimit) {
  testsupport::Sandbox sandbox;
  // Listens but never accepts: the connection completes in the backlog and
  // the request is never answered.
  std::string path = sandbox.Path("silent.sock");
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 4), 0);

  auto start = std::chrono::steady_clock::now();
  auto r = ControlHTTPRequest(path, "GET", "/status");
  auto took = std::chrono::steady_clock::now() - start;
  close(fd);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(startsWith(r.error().message, kPrefix)) << r.error().message;
  EXPECT_TRUE(r.error().Is(errors::Kind::kTimeout)) << r.error().message;
  // A connection refused at once would miss this lower bound, so the time must have gone into
  // waiting for an answer.
  EXPECT_GE(took, 4500ms);
  EXPECT_LT(took, 8s);
}

}  // namespace
}  // namespace orvane::control::testing
