// Requests whose reply is the state machine's verdict (/start-stream,
// /stop-broadcast, /new-pin): the server's one thread serves everyone else
// while they wait, and their reply comes when the verdict is given, late or
// never.
#include <dirent.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "control_fixture.h"

namespace orvane::control::testing {
namespace {

constexpr char kStopReply[] =
    "{\"ok\":true,\"message\":\"Session will end in 10 seconds. Final metadata and transcript "
    "will be flushed before disconnecting.\"}";
constexpr char kNoAnswer[] = R"({"error":"the orchestrator did not answer"})";

// One request on a thread of its own, for those that wait.
std::future<errors::Result<httpc::Response>> doAsync(const std::string& method, const std::string& path,
                                                     std::chrono::milliseconds timeout = 10s) {
  return std::async(std::launch::async, [=] {
    httpc::Request req;
    req.method = method;
    req.url = "http://localhost" + path;
    req.unix_socket = ControlSocketPath();
    req.timeout = timeout;
    return httpc::Do(req);
  });
}

template <class T>
bool ready(std::future<T>& f, std::chrono::milliseconds d = 0ms) {
  return f.wait_for(d) == std::future_status::ready;
}

size_t openFds() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

class AnswerTest : public ControlServerTest {
 protected:
  void Restart(std::chrono::milliseconds answerWait) {
    CleanupControlSocket(std::move(listener_));
    ServerOptions opts;
    opts.answerWait = answerWait;
    StartServer(std::move(opts));
    holdAnswers = true;
  }
};

TEST_F(AnswerTest, ARequestWaitingForItsVerdictHoldsNoOtherRequest) {
  Restart(60s);
  auto stop = doAsync("POST", "/stop-broadcast?message=late");
  ASSERT_TRUE(recorder_.WaitFor(1)) << "the stop never reached the orchestrator";
  auto pin = doAsync("POST", "/new-pin");
  ASSERT_TRUE(recorder_.WaitFor(2));

  // With two requests waiting, the others are answered at once (a server
  // held by them would answer in a minute, after the clients gave up).
  httpc::Request req;
  req.url = "http://localhost/status";
  req.unix_socket = ControlSocketPath();
  req.timeout = 3s;
  auto status = httpc::Do(req);
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(status->status, 200);
  auto fkey = doAsync("POST", "/fkey?key=f3", 3s);
  ASSERT_TRUE(ready(fkey, 3s));
  auto f = fkey.get();
  ASSERT_TRUE(f) << f.error().message;
  EXPECT_EQ(f->body, "{\"action\":\"previous_pane\",\"ok\":true}\n");
  EXPECT_FALSE(ready(stop)) << "the stop was answered before its verdict";
  EXPECT_FALSE(ready(pin));

  // Answered in the other order, each gets its own.
  Held(1)->Refuse("no stream is live");
  ASSERT_TRUE(ready(pin, 5s));
  auto p = pin.get();
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->status, 409);
  EXPECT_EQ(p->body, R"({"error":"no stream is live"})");
  EXPECT_FALSE(ready(stop));

  Held(0)->Accept();
  ASSERT_TRUE(ready(stop, 5s));
  auto s = stop.get();
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->status, 200);
  EXPECT_EQ(s->body, kStopReply);
  EXPECT_EQ(recorder_.Log(), (std::vector<std::string>{"stop(late|||)", "new-pin", "fkey(f3)"}));
}

TEST_F(AnswerTest, AVerdictThatNeverComesIsA503AfterTheWait) {
  Restart(300ms);
  const std::vector<std::string> paths = {"/start-stream", "/stop-broadcast", "/new-pin"};
  for (size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(paths[i]);
    auto before = std::chrono::steady_clock::now();
    auto resp = Do("POST", paths[i]);
    EXPECT_GE(std::chrono::steady_clock::now() - before, 300ms) << "answered before the wait was over";
    EXPECT_EQ(resp.status, 503);
    EXPECT_EQ(resp.Header("Content-Type"), "application/json");
    EXPECT_EQ(resp.body, kNoAnswer);
    // Given after the reply went out, the verdict changes nothing.
    ASSERT_TRUE(Held(i));
    Held(i)->Accept();
  }
  EXPECT_EQ(Do("GET", "/status").status, 200);
}

// A verdict given while the request is sent (the loop answered at once) is
// the reply without suspending; the table in server_test covers the rest.
TEST_F(AnswerTest, AVerdictGivenAtOnceIsTheReply) {
  refuseStart = "a stream is already live";
  auto resp = Do("POST", "/start-stream");
  EXPECT_EQ(resp.status, 409);
  EXPECT_EQ(resp.body, R"({"error":"a stream is already live"})");
}

// Hostile or hasty clients: each leaves while its request waits. The server
// closes their connections at once, rather than when the verdict or the wait
// ends, and the verdicts given later touch nothing freed (the ASan build
// checks that, and that nothing leaks).
TEST_F(AnswerTest, ClientsThatLeaveWhileTheirRequestWaitsCostNothing) {
  Restart(60s);
  const size_t before = openFds();
  constexpr size_t kClients = 20;
  const std::string req =
      "POST /stop-broadcast HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n";
  for (size_t i = 0; i < kClients; ++i) {
    int fd = ConnectControl();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
    ASSERT_TRUE(recorder_.WaitFor(i + 1)) << "request " << i << " never reached the orchestrator";
    close(fd);
  }
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (openFds() > before && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_LE(openFds(), before) << "the server still holds the connections of clients that left";

  for (size_t i = 0; i < kClients; ++i) {
    if (i % 2) Held(i)->Accept();
    else Held(i)->Refuse("too late");
  }
  EXPECT_EQ(Do("GET", "/status").status, 200);
}

// The orchestrator ending while a request waits: the stop does not wait for
// the verdict, the client is told, and a verdict given after the server is
// gone changes nothing.
TEST_F(AnswerTest, StoppingTheServerAnswersTheRequestsThatWait) {
  Restart(60s);
  auto stop = doAsync("POST", "/stop-broadcast");
  ASSERT_TRUE(recorder_.WaitFor(1));
  CleanupControlSocket(std::move(listener_));
  ASSERT_TRUE(ready(stop, 5s)) << "the client was left waiting";
  auto s = stop.get();
  if (s) {
    EXPECT_EQ(s->status, 503);
    EXPECT_EQ(s->body, kNoAnswer);
  }
  Held(0)->Accept();
}

}  // namespace
}  // namespace orvane::control::testing
