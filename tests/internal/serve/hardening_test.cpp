// `orvane serve` against hostile peers: web pages on the owner's machine, names
// that are not the server's, peers that go silent, floods of connections.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "../broadcast/fake_server.h"
#include "internal/broadcast/broadcast.h"
#include "internal/serve/joincode.h"
#include "internal/serve/serve.h"
#include "serve_clients.h"

namespace orvane::serve {
namespace {

using jsonutil::json;
using testing::call;
using testing::Publisher;
using testing::Reply;
using testing::ServeFixture;
using testing::ServeProcess;
using testing::Viewer;
using testsupport::Peer;
using testsupport::Sandbox;
using testsupport::WaitFor;

// What the server sends on fd within timeout_ms, up to the end of the
// header when upto_header; "" when nothing came.
std::string readSome(int fd, int timeout_ms, bool upto_header = true) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
    if (upto_header && got.find("\r\n\r\n") != std::string::npos) break;
  }
  return got;
}

// A raw request's answer (status line and headers).
std::string rawRequest(const std::string& host, const std::string& request) {
  int fd = testing::dialTcp(host);
  if (fd < 0) return "";
  (void)!write(fd, request.data(), request.size());
  std::string got = readSome(fd, 5000);
  close(fd);
  return got;
}

int statusOf(const std::string& answer) {
  if (!answer.starts_with("HTTP/1.1 ")) return 0;
  return std::atoi(answer.c_str() + 9);
}

// The status a WebSocket upgrade of path gets, with the extra header lines.
int upgradeStatus(const std::string& host, const std::string& path, const std::string& extra,
                  const std::string& host_header = "") {
  return statusOf(rawRequest(host, "GET " + path + " HTTP/1.1\r\nHost: " + (host_header.empty() ? host : host_header) +
                                       "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                                       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
                                       extra + "\r\n"));
}

int postStatus(const std::string& host, const std::string& path, const std::string& body, const std::string& headers) {
  return statusOf(rawRequest(host, "POST " + path + " HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: " +
                                       std::to_string(body.size()) + "\r\nConnection: close\r\n" + headers + "\r\n" +
                                       body));
}

class Hardening : public ServeFixture {};

// A page on the owner's machine (another local port, or a file opened from
// disk) reaches the loopback address like any local program: it must not
// publish, and it may not use the viewer or chat sockets of the server.
TEST_F(Hardening, WebPagesOnThisMachineCannotPublish) {
  const std::string host = server_->Host();
  const std::string start = R"({"event":"start","streamId":"pg"})";
  const std::string json_type = "Content-Type: application/json\r\n";
  struct Case {
    const char* name;
    std::string headers;
    int status;
  };
  const Case posts[] = {
      {"a form's plain text, as a page sends it without asking", "Content-Type: text/plain\r\n", 415},
      {"a form's fields", "Content-Type: application/x-www-form-urlencoded\r\n", 415},
      {"no type at all", "", 415},
      {"JSON from a page of another local port", json_type + "Origin: http://127.0.0.1:1\r\n", 403},
      {"JSON from a file opened from disk", json_type + "Origin: null\r\n", 403},
      {"JSON from the server's own page", json_type + "Origin: http://" + host + "\r\n", 200},
      {"JSON from a program (no Origin)", json_type, 200},
  };
  for (const auto& c : posts) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(postStatus(host, "/api/lives/session-event", start, c.headers), c.status);
  }
  // Refused calls changed nothing: the one stream is from the calls let in.
  EXPECT_EQ(call(url("/api/lives")).j["streams"].size(), 1u);

  const std::string publish = "/api/lives/broadcast/ws?streamId=pg&paneId=main";
  EXPECT_EQ(upgradeStatus(host, publish, "Origin: http://127.0.0.1:1\r\n"), 403);
  EXPECT_EQ(upgradeStatus(host, publish, "Origin: null\r\n"), 403);
  // Not even the server's own page publishes: only the relay does, and it
  // sends no Origin.
  EXPECT_EQ(upgradeStatus(host, publish, "Origin: http://" + host + "\r\n"), 403);
  EXPECT_EQ(upgradeStatus(host, publish, ""), 101);

  for (const char* path : {"/api/lives/view/ws?streamId=pg&paneId=main", "/api/lives/chat/ws"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(upgradeStatus(host, path, "Origin: http://127.0.0.1:1\r\n"), 403);
    EXPECT_EQ(upgradeStatus(host, path, "Origin: null\r\n"), 403);
    EXPECT_EQ(upgradeStatus(host, path, "Origin: http://" + host + "\r\n"), 101);
    EXPECT_EQ(upgradeStatus(host, path, ""), 101);
  }
}

// A page from elsewhere whose name was made to resolve to this machine (DNS
// rebinding) sends its own name as the Host: nothing is answered for it.
TEST_F(Hardening, RequestsForAnotherHostAreRefused) {
  startStream("rb");
  const std::string host = server_->Host();
  const std::string port = host.substr(host.rfind(':') + 1);
  for (const std::string& name : {"attacker.example:" + port, "127.0.0.1.attacker.example:" + port}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(statusOf(rawRequest(host, "GET /api/lives/rb HTTP/1.1\r\nHost: " + name + "\r\n\r\n")), 421);
    EXPECT_EQ(statusOf(rawRequest(host, "GET /lives/rb HTTP/1.1\r\nHost: " + name + "\r\n\r\n")), 421);
    EXPECT_EQ(upgradeStatus(host, "/api/lives/view/ws?streamId=rb&paneId=main", "", name), 421);
  }
  EXPECT_EQ(statusOf(rawRequest(host, "GET /api/lives/rb HTTP/1.1\r\n\r\n")), 421);  // no Host at all
  EXPECT_EQ(statusOf(rawRequest(host, "GET /api/lives/rb HTTP/1.1\r\nHost: localhost:" + port + "\r\n\r\n")), 200);
}

// Every answer tells the browser to run only the server's own scripts, never
// to guess a type, never to frame the page and never to send a referrer.
TEST_F(Hardening, AnswersCarryTheSecurityHeaders) {
  startStream("hd");
  for (const char* path : {"/lives/hd", "/assets/viewer.js", "/api/lives/hd", "/", "/nowhere"}) {
    SCOPED_TRACE(path);
    httpc::Request req;
    req.url = url(path);
    auto r = httpc::Do(req);
    ASSERT_TRUE(r);
    const std::string csp = r->Header("Content-Security-Policy");
    EXPECT_NE(csp.find("default-src 'none'"), std::string::npos) << csp;
    EXPECT_NE(csp.find("script-src 'self'"), std::string::npos) << csp;
    EXPECT_NE(csp.find("connect-src 'self' ws://" + server_->Host()), std::string::npos) << csp;
    EXPECT_NE(csp.find("frame-ancestors 'none'"), std::string::npos) << csp;
    EXPECT_EQ(r->Header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r->Header("Referrer-Policy"), "no-referrer");
  }
}

// A viewer's proof of the join code, made over its connection's nonce.
std::string proofFor(Viewer& v, const std::string& pin, const std::string& stream) {
  const json hello = v.NextOfType("hello");
  return JoinProof(JoinKey(pin, stream), jsonutil::String(hello, "nonce"));
}

std::string input(const std::string& data, const std::string& proof) {
  return json{{"type", "input"}, {"data", data}, {"paneId", ""}, {"proof", proof}}.dump();
}

// Wrong codes are answered and counted: the fifth in a minute closes the
// connection and locks its address out, whatever it sends next; another
// address with the right code types on; a proof seen on one connection is
// worth nothing on another.
TEST_F(Hardening, JoinCodeGuessesAreAnsweredLimitedAndClosed) {
  const std::string pin = startStream("guess");
  const std::string other = pin == "000000" ? "000001" : "000000";
  Publisher pub = Publisher::Open(server_->Host(), "guess");
  ASSERT_TRUE(pub.conn);

  Viewer guesser(*server_, "guess", "main", "127.0.0.2");
  ASSERT_TRUE(guesser.Open());
  const std::string wrong = proofFor(guesser, other, "guess");
  for (int i = 1; i <= 5; ++i) {
    guesser.Send(input("guess " + std::to_string(i), wrong));
    EXPECT_EQ(guesser.NextOfType("pin")["error"], "wrong join code") << i;
  }
  EXPECT_EQ(guesser.Next("CLOSE "), "1008");
  // The same address, now with the right code, waits out its lockout.
  Viewer again(*server_, "guess", "main", "127.0.0.2");
  ASSERT_TRUE(again.Open());
  again.Send(input("locked out", proofFor(again, pin, "guess")));
  const json locked = again.NextOfType("pin");
  EXPECT_EQ(locked["ok"], false);
  EXPECT_NE(jsonutil::String(locked, "error").find("too many wrong join codes"), std::string::npos) << locked;
  EXPECT_GT(jsonutil::Int(locked, "retryAfter"), 0);

  // Another viewer with the right code types.
  Viewer owner(*server_, "guess", "main", "127.0.0.3");
  ASSERT_TRUE(owner.Open());
  const std::string right = proofFor(owner, pin, "guess");
  owner.Send(input("typed", right));
  EXPECT_EQ(jsonutil::String(jsonutil::Parse(pub.ReadText()).value_or(json()), "data"), "typed");
  // Its message, seen by someone else and replayed on their own connection,
  // is refused.
  Viewer replay(*server_, "guess", "main", "127.0.0.4");
  ASSERT_TRUE(replay.Open());
  ASSERT_FALSE(replay.NextOfType("hello").empty());
  replay.Send(input("replayed", right));
  EXPECT_EQ(replay.NextOfType("pin")["error"], "wrong join code");
  // Nothing but the one right message reached the relay.
  EXPECT_EQ(pub.ReadText(300), "");
}

// Past 100 wrong codes (from many addresses, each within its own limit) the
// owner hears of it on its chat connection and in the timeline, and may give
// the stream a new code: the old one then opens nothing.
TEST_F(Hardening, AStreamPastAHundredWrongCodesTellsItsOwnerWhoMayChangeIt) {
  const std::string pin = startStream("many");
  Publisher pub = Publisher::Open(server_->Host(), "many");
  ASSERT_TRUE(pub.conn);
  Peer owner_chat("ws-client.js", {"ws://" + server_->Host() + "/api/lives/chat/ws"});
  ASSERT_EQ(owner_chat.Ready(), "open -");
  owner_chat.WriteLine("TEXT " + testsupport::B64(R"({"type":"join","username":"Broadcaster","streamId":"default"})"));

  Peer guessers("guesser.js", {"ws://" + server_->Host() + "/api/lives/view/ws?streamId=many&paneId=main", "21", "5"});
  ASSERT_EQ(guessers.Ready(), "open");
  std::string done;
  for (std::string line; done.empty() && !(line = guessers.ReadLine(20000)).empty();)
    if (line.starts_with("DONE ")) done = line;
  EXPECT_EQ(done, "DONE 105 21");

  json alert;
  for (std::string line; alert.empty() && !(line = owner_chat.ReadLine(5000)).empty();) {
    if (!line.starts_with("MSG text ")) continue;
    auto j = jsonutil::Parse(testsupport::Unb64(line.substr(9)));
    if (j && jsonutil::String(*j, "type") == "join_code_alert") alert = *j;
  }
  EXPECT_EQ(alert["streamId"], "many") << alert;
  EXPECT_EQ(alert["count"], 101) << alert;
  const Reply timeline = call(url("/api/lives/many/timeline"));
  bool recorded = false;
  for (const auto& r : timeline.j["records"])
    recorded = recorded || (r["subtype"] == "join_code_guessing" && r["wrongCodes"] == 101);
  EXPECT_TRUE(recorded) << timeline.body;

  Reply fresh = call(url("/api/lives/session-event"), "POST", R"({"event":"pin","streamId":"many"})");
  ASSERT_EQ(fresh.status, 200) << fresh.body;
  const std::string new_pin = jsonutil::String(fresh.j, "pin");
  ASSERT_EQ(new_pin.size(), 6u);
  EXPECT_EQ(fresh.j["env"]["ORVANE_KEYBOARD_PIN"], new_pin);
  if (new_pin != pin) {
    Viewer old_code(*server_, "many", "main", "127.0.0.30");
    ASSERT_TRUE(old_code.Open());
    old_code.Send(input("old", proofFor(old_code, pin, "many")));
    EXPECT_EQ(old_code.NextOfType("pin")["error"], "wrong join code");
  }
  Viewer new_code(*server_, "many", "main", "127.0.0.31");
  ASSERT_TRUE(new_code.Open());
  new_code.Send(input("new", proofFor(new_code, new_pin, "many")));
  const json typed = jsonutil::Parse(pub.ReadText()).value_or(json());
  EXPECT_EQ(typed["data"], "new");
  EXPECT_EQ(typed["pinHash"], util::SHA256Hex(new_pin));
  // No new code for a stream that does not exist or has ended.
  EXPECT_EQ(call(url("/api/lives/session-event"), "POST", R"({"event":"pin","streamId":"nope"})").status, 404);
}

// A stream only a relay made has no join code at the server: it takes no
// keyboard input. A second start while its relay is connected would leave
// the relay and the server with different codes, and is refused.
TEST_F(Hardening, NoTypingWithoutACodeAndNoSecondCodeForALiveStream) {
  {
    Publisher alone = Publisher::Open(server_->Host(), "alone");
    ASSERT_TRUE(alone.conn);
    ASSERT_TRUE(WaitFor([&] { return call(url("/api/lives/alone")).status == 200; }));
    Viewer v(*server_, "alone");
    ASSERT_TRUE(v.Open());
    const json hello = v.NextOfType("hello");
    EXPECT_EQ(hello["keyboard"], false);
    v.Send(input("ls", JoinProof(JoinKey("123456", "alone"), jsonutil::String(hello, "nonce"))));
    EXPECT_EQ(v.NextOfType("pin")["error"], "this broadcast takes no typing");
    EXPECT_EQ(alone.ReadText(300), "");

    const std::string pin = startStream("twice");
    Publisher relay = Publisher::Open(server_->Host(), "twice");
    ASSERT_TRUE(relay.conn);
    ASSERT_TRUE(WaitFor([&] { return call(url("/api/lives/twice")).j["panes"][0]["live"] == true; }));
    Reply second = call(url("/api/lives/session-event"), "POST", R"({"event":"start","streamId":"twice"})");
    EXPECT_EQ(second.status, 409) << second.body;
    // The code the relay has still works.
    Viewer w(*server_, "twice");
    ASSERT_TRUE(w.Open());
    w.Send(input("still", proofFor(w, pin, "twice")));
    EXPECT_EQ(jsonutil::Parse(relay.ReadText()).value_or(json())["data"], "still");
  }
  // With its relay gone, a start (the broadcaster starting again) is fine.
  ASSERT_TRUE(WaitFor([&] { return call(url("/api/lives/twice")).j["state"] == "interrupted"; }));
  EXPECT_EQ(call(url("/api/lives/session-event"), "POST", R"({"event":"start","streamId":"twice"})").status, 200);
}

// Chat members and viewers that stop answering pings are closed; the
// broadcaster's own chat connection answers them and stays.
TEST(HardeningIdle, SilentPeersAreClosedAndAnsweringOnesStay) {
  Sandbox sb;
  ServeProcess server({"--listen", "127.0.0.1:0", "--data", sb.Path("data"), "--idle-timeout", "1"});
  ASSERT_FALSE(server.Host().empty()) << server.Line();
  ASSERT_EQ(call(server.URL("/api/lives/session-event"), "POST", R"({"event":"start","streamId":"idle"})").status, 200);

  // The test client answers nothing unless it reads.
  auto silent_chat = testsupport::WsClient::Dial(server.Host(), "/api/lives/chat/ws");
  ASSERT_TRUE(silent_chat) << silent_chat.error().message;
  auto silent_viewer = testsupport::WsClient::Dial(server.Host(), "/api/lives/view/ws?streamId=idle&paneId=main");
  ASSERT_TRUE(silent_viewer) << silent_viewer.error().message;

  std::mutex mu;  // guards got, connections
  int got = 0, connections = 0;
  // A connection closed under it would be made again: counted.
  broadcast::testing::LoopChat chat(server.Host(), [&](types::OrchestratorMsg m) {
    std::lock_guard<std::mutex> lk(mu);
    if (std::holds_alternative<types::ChatMsgReceived>(m)) ++got;
    else ++connections;
  }, std::chrono::milliseconds(0));
  Peer node_viewer("ws-client.js", {"ws://" + server.Host() + "/api/lives/view/ws?streamId=idle&paneId=main"});
  ASSERT_EQ(node_viewer.Ready(), "open -");

  // Ping after 1 s of silence, close after 1 s more without an answer.
  EXPECT_TRUE(testing::EndsWithin(silent_chat->Fd(), 6000));
  EXPECT_TRUE(testing::EndsWithin(silent_viewer->Fd(), 2000));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  {
    std::lock_guard<std::mutex> lk(mu);
    EXPECT_EQ(connections, 1) << "the broadcaster's chat connection was closed";
    EXPECT_GT(got, 0);
  }
  // The Node viewer answered its pings and is still there.
  bool pinged = false;
  for (std::string line; !(line = node_viewer.ReadLine(100)).empty();) {
    if (line.starts_with("PING")) pinged = true;
    EXPECT_FALSE(line.starts_with("CLOSE")) << line;
  }
  EXPECT_TRUE(pinged);
  server.Stop();
}

}  // namespace
}  // namespace orvane::serve
