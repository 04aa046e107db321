// End to end: the real `orvane serve`, driven by the project's own clients
// (httpc, the WebSocket client, the chat connection, `orvane sync`) and by
// Node `ws` viewers.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "httpc/httpc.h"
#include "internal/auth/auth.h"
#include "../broadcast/fake_server.h"
#include "internal/broadcast/broadcast.h"
#include "internal/serve/joincode.h"
#include "internal/serve/limits.h"
#include "internal/serve/registry.h"
#include "internal/serve/screen.h"
#include "internal/serve/serve.h"
#include "internal/util/util.h"
#include "jsonutil/jsonutil.h"
#include "proc/proc.h"
#include "serve_clients.h"
#include "serve_process.h"
#include "support/base64.h"
#include "support/peer.h"
#include "support/sandbox.h"

namespace orvane::serve {
namespace {

using jsonutil::json;
using testing::call;
using testing::Publisher;
using testing::Reply;
using testing::ServeFixture;
using testing::ServeProcess;
using testing::sumOf;
using testing::Viewer;
using testsupport::Peer;
using testsupport::Sandbox;
using testsupport::WaitFor;

class Serve : public ServeFixture {};

TEST_F(Serve, PrintsItsAddressAndStopsCleanly) {
  EXPECT_TRUE(server_->Line().starts_with("orvane serve: listening on http://127.0.0.1:")) << server_->Line();
  EXPECT_NE(server_->Host(), "127.0.0.1:0");
  EXPECT_EQ(server_->Stop(), 0);
}

TEST_F(Serve, AnswersEveryCallOfTheInterface) {
  auto config = auth::FetchAuthConfig(server_->Host());
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_FALSE(config->AuthRequired);

  Reply start = call(url("/api/lives/session-event"), "POST",
                     R"({"event":"start","streamId":"s1","user":{"access_token":"t"}})");
  ASSERT_EQ(start.status, 200) << start.body;
  const std::string pin = jsonutil::String(start.j, "pin");
  EXPECT_EQ(pin.size(), 6u);
  EXPECT_EQ(pin.find_first_not_of("0123456789"), std::string::npos) << pin;
  EXPECT_EQ(start.j["env"], (json{{"ORVANE_KEYBOARD_PIN", pin}}));

  Reply meta = call(url("/api/lives/metadata"), "POST",
                    R"({"streamId":"s1","subtype":"user_prompt","timestamp":5,"type":"metadata","prompt":"hi"})",
                    {{"Authorization", "Bearer tok"}});
  EXPECT_EQ(meta.status, 200) << meta.body;
  Reply url_detected =
      call(url("/api/lives/metadata"), "POST",
           R"({"context":"","streamId":"s1","subtype":"url_detected","timestamp":6,"type":"metadata","url":"http://example.com/x"})");
  EXPECT_EQ(url_detected.status, 200) << url_detected.body;
  Reply timeline = call(url("/api/lives/s1/timeline"));
  ASSERT_EQ(timeline.status, 200);
  ASSERT_EQ(timeline.j["records"].size(), 2u) << timeline.body;
  EXPECT_EQ(timeline.j["records"][0]["prompt"], "hi");
  EXPECT_GT(jsonutil::Int(timeline.j["records"][0], "receivedAt"), 0);
  EXPECT_EQ(timeline.j["records"][1]["url"], "http://example.com/x");

  EXPECT_EQ(call(url("/_relay/snapshot"), "POST", R"({"snapshot":"screen text","streamId":"s1"})").status, 200);

  Reply sync = call(url("/api/lives/sync"), "POST",
                    json{{"streamId", "s1"},
                         {"lines", {R"({"type":"user"})", R"({"type":"assistant"})", R"({"type":"user"})", "not json"}}}
                        .dump(),
                    {{"Authorization", "Bearer tok"}});
  ASSERT_EQ(sync.status, 200) << sync.body;
  EXPECT_EQ(sync.j["counts"], (json{{"user", 2}, {"assistant", 1}, {"other", 1}}));

  Reply live = call(url("/api/lives/s1"));
  EXPECT_EQ(live.j["live"], true);
  Reply end = call(url("/api/lives/session-event"), "POST",
                   R"({"event":"end","streamId":"s1","message":"done here","conclusion":"complete"})");
  EXPECT_EQ(end.status, 200) << end.body;
  Reply ended = call(url("/api/lives/s1"));
  EXPECT_EQ(ended.j["live"], false);
  EXPECT_EQ(ended.j["message"], "done here");
  EXPECT_EQ(ended.j["conclusion"], "complete");
  EXPECT_GT(jsonutil::Int(ended.j, "endedAt"), 0);
  Reply list = call(url("/api/lives"));
  ASSERT_EQ(list.j["streams"].size(), 1u) << list.body;
  EXPECT_EQ(list.j["streams"][0]["streamId"], "s1");

  // Refusals, each with a clear status and message.
  struct Bad {
    const char* path;
    std::string body;
    long status;
  };
  const Bad bad[] = {
      {"/api/lives/metadata", R"({"streamId":"nope","type":"metadata"})", 404},
      {"/api/lives/metadata", R"({"streamId":"../x","type":"metadata"})", 400},
      {"/api/lives/metadata", "not json", 400},
      {"/api/lives/metadata", std::string(2 << 20, 'x'), 413},
      {"/api/lives/session-event", R"({"event":"pause","streamId":"s1"})", 400},
      {"/api/lives/session-event", R"({"event":"end","streamId":"unknown"})", 404},
      {"/api/lives/sync", R"({"streamId":"s1","lines":[1]})", 400},
      {"/api/lives/nothing-here", "{}", 404},
  };
  for (const auto& b : bad) {
    Reply r = call(url(b.path), "POST", b.body);
    EXPECT_EQ(r.status, b.status) << b.path << " " << b.body.substr(0, 60);
    EXPECT_TRUE(r.j.contains("error")) << r.body;
  }
  EXPECT_EQ(call(url("/api/lives/nope")).status, 404);
  EXPECT_EQ(call(url("/api/lives/s1/screen?paneId=zzz")).status, 404);
}

// The list tells of each stream what its page would: the project and title
// its broadcaster gave, when it started and ended, its state, its viewers,
// and a glance at its screen as plain text of a few short lines (concealed
// text left out), which an ended stream keeps.
TEST_F(Serve, TheListTellsOfEachStream) {
  startStream("told");
  Publisher pub = Publisher::Open(server_->Host(), "told");
  ASSERT_TRUE(pub.conn);
  pub.Text(R"({"columns":200,"rows":12})");
  pub.Text(R"({"owner":"acme","project":"rocket","startedAt":1,"subtype":"stream_info","title":"<b>launch</b>",)"
           R"("type":"metadata","workspace":"/w"})");
  std::string out = "\x1b[H\x1b[2J";
  for (int i = 1; i <= 8; ++i) out += "line " + std::to_string(i) + "\r\n";
  out += std::string(190, 'w') + "\r\n<script>alert(1)</script> pass: \x1b[8mhunter2\x1b[0m\r\n$ ";
  out += "\x1b[12;1Hstatus bar below the cursor\x1b[11;3H";
  pub.Output(out);
  Viewer v(*server_, "told");
  ASSERT_TRUE(v.Open());
  const std::string want_preview = "line 6\nline 7\nline 8\n" + std::string(kPreviewLineBytes, 'w') +
                                   "\n<script>alert(1)</script> pass:\n$";
  json listed;
  ASSERT_TRUE(WaitFor([&] {
    listed = call(url("/api/lives")).j["streams"][0];
    return jsonutil::String(listed, "preview") == want_preview && jsonutil::Int(listed, "viewers") == 1;
  })) << listed.dump();
  EXPECT_EQ(listed["streamId"], "told");
  EXPECT_EQ(listed["owner"], "acme");
  EXPECT_EQ(listed["project"], "rocket");
  EXPECT_EQ(listed["title"], "<b>launch</b>");
  EXPECT_EQ(listed["state"], "live");
  EXPECT_GT(jsonutil::Int(listed, "startedAt"), 0);
  EXPECT_EQ(jsonutil::Int(listed, "endedAt"), 0);
  // The stream's own answer names the project too.
  EXPECT_EQ(call(url("/api/lives/told")).j["project"], "rocket");

  ASSERT_EQ(call(url("/api/lives/session-event"), "POST", R"({"event":"end","streamId":"told"})").status, 200);
  listed = call(url("/api/lives")).j["streams"][0];
  EXPECT_EQ(listed["state"], "ended");
  EXPECT_GE(jsonutil::Int(listed, "endedAt"), jsonutil::Int(listed, "startedAt"));
  EXPECT_EQ(listed["preview"], want_preview);
  // And after a restart, from the store.
  ASSERT_EQ(server_->Stop(), 0);
  Start();
  listed = call(url("/api/lives")).j["streams"][0];
  EXPECT_EQ(listed["project"], "rocket");
  EXPECT_EQ(listed["preview"], want_preview);
}

TEST_F(Serve, ServesTheViewerPageAndItsFiles) {
  startStream("page1");
  Reply page = call(url("/lives/page1"));
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<html>the viewer page</html>\n");
  httpc::Request req;
  req.url = url("/assets/viewer.js");
  auto js = httpc::Do(req);
  ASSERT_TRUE(js);
  EXPECT_EQ(js->status, 200);
  EXPECT_EQ(js->Header("Content-Type"), "text/javascript; charset=utf-8");
  for (const char* path : {"/assets/..%2Fdata%2Fserver.db", "/assets/.hidden", "/assets/missing.js", "/lives/a.b"})
    EXPECT_EQ(call(url(path)).status, 404) << path;
  Reply index = call(url("/"));
  EXPECT_EQ(index.status, 200);
  EXPECT_NE(index.body.find("href=\"/lives/page1\""), std::string::npos) << index.body;
}

TEST_F(Serve, FansOutputOutByteExactToEveryViewer) {
  startStream("fan");
  Publisher pub = Publisher::Open(server_->Host(), "fan");
  ASSERT_TRUE(pub.conn);
  std::vector<std::unique_ptr<Viewer>> viewers;
  for (int i = 0; i < 3; ++i) {
    viewers.push_back(std::make_unique<Viewer>(*server_, "fan"));
    ASSERT_TRUE(viewers.back()->Open());
    json hello = viewers.back()->NextOfType("hello");
    EXPECT_EQ(hello["streamId"], "fan");
    EXPECT_EQ(hello["live"], true);
    EXPECT_EQ(hello["panes"][0]["paneId"], "main");
    EXPECT_EQ(viewers.back()->NextOfType("screen")["columns"], 80);
    EXPECT_EQ(jsonutil::Int(viewers.back()->NextOfType("viewers"), "count"), i + 1);
  }
  pub.Text(R"({"columns":100,"rows":30})");
  std::string all;
  for (int i = 0; i < 300; ++i) {
    std::string chunk;
    for (int k = 0; k < 200; ++k) chunk += static_cast<char>((i * 31 + k * 7) % 256);
    chunk += "\r\nline " + std::to_string(i) + " \xe2\x94\x80\x1b[1mbold\x1b[0m";
    all += chunk;
    pub.Output(chunk);
  }
  for (auto& v : viewers) {
    json size = v->NextOfType("size");
    EXPECT_EQ(size["columns"], 100);
    EXPECT_EQ(size["rows"], 30);
    ASSERT_TRUE(WaitFor([&] { return v->Sum() == sumOf(all); }, 10000)) << v->Sum();
  }
}

TEST_F(Serve, ASlowViewerDoesNotSlowTheOthers) {
  startStream("slow");
  Publisher pub = Publisher::Open(server_->Host(), "slow");
  ASSERT_TRUE(pub.conn);
  Viewer fast(*server_, "slow");
  ASSERT_TRUE(fast.Open());
  ASSERT_FALSE(fast.NextOfType("hello").empty());
  // A viewer that never reads, with a small receive buffer so that the
  // server's queue for it fills soon.
  auto stalled = testsupport::WsClient::Dial(server_->Host(), "/api/lives/view/ws?streamId=slow&paneId=main");
  ASSERT_TRUE(stalled) << stalled.error().message;
  int small = 16 << 10;
  setsockopt(stalled->Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(fast.Viewers(2));

  // About 3 MB/s, a busy terminal's rate, which a reading viewer keeps up
  // with even on a loaded machine.
  std::string all;
  const std::string line(120, 'x');
  for (int i = 0; i < 384; ++i) {
    std::string chunk;
    while (chunk.size() < (16 << 10)) chunk += line + std::to_string(i) + "\r\n";
    all += chunk;
    pub.Output(chunk);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(WaitFor([&] { return fast.Sum() == sumOf(all); }, 30000)) << "fast viewer got " << fast.Sum();

  // The stalled viewer was resynchronised instead of buffered: once it reads,
  // it finds a fresh "screen" long before the whole output.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  size_t output_before = 0;
  int screens = 0;
  bool resynced = false;
  while (!resynced) {
    auto m = stalled->Read(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    ASSERT_TRUE(m) << m.error().message;
    ASSERT_NE(m->kind, testsupport::WsMessage::kClose) << m->close_code;
    if (m->kind == testsupport::WsMessage::kText && m->payload.find("\"type\":\"screen\"") != std::string::npos)
      resynced = ++screens == 2;
    else if (m->kind == testsupport::WsMessage::kBinary && screens == 1)
      output_before += m->payload.size();
  }
  EXPECT_LT(output_before, all.size() / 2);
}

// Output far faster than anyone reads reaches a viewer as screens, once a
// frame, instead of as the bytes: the screen it ends on is the pane's, and
// the output after the flood comes through byte for byte again.
TEST_F(Serve, AFloodReachesViewersAsScreensAndThenTheBytesAgain) {
  startStream("flood");
  Publisher pub = Publisher::Open(server_->Host(), "flood");
  ASSERT_TRUE(pub.conn);
  Viewer v(*server_, "flood");
  ASSERT_TRUE(v.Open());
  ASSERT_FALSE(v.NextOfType("screen").empty());
  ASSERT_FALSE(v.Next("SCREEN ").empty());
  pub.Text(R"({"columns":80,"rows":24})");
  std::string flood;
  int line = 0;
  while (flood.size() < (8u << 20)) {
    std::string chunk;
    while (chunk.size() < (16u << 10)) chunk += "flood line " + std::to_string(++line) + "\r\n";
    flood += chunk;
    pub.Output(chunk);
  }
  // The server has read it all, and a few frames have passed since.
  const std::string end = "\nflood line " + std::to_string(line);
  ASSERT_TRUE(WaitFor(
      [&] { return jsonutil::String(call(url("/api/lives/flood/screen?paneId=main")).j, "text").ends_with(end); },
      20000));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::string after = "after the flood\r\n";
  pub.Output(after);

  // The last screen, once no more come.
  std::string last;
  int screens = 0;
  for (std::string b64; !(b64 = v.Next("SCREEN ", 1500)).empty(); ++screens) last = b64;
  const std::string sum = v.Sum();
  auto textOf = [](const std::string& b64) {
    Screen drawn(80, 24);
    drawn.Feed(testsupport::Unb64(b64));
    return GridText(drawn.Snapshot());
  };
  // However the viewer got it, the server's screen is the pane's.
  Viewer joiner(*server_, "flood");
  ASSERT_TRUE(joiner.Open());
  ASSERT_FALSE(joiner.NextOfType("screen").empty());
  const std::string joined = textOf(joiner.Next("SCREEN "));
  EXPECT_TRUE(joined.ends_with(end + "\nafter the flood")) << joined;
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  // An instrumented server reads a flood at a rate of its own, near the limit
  // or below it, so the viewer may get screens and bytes by turns.
  return;
#endif
#endif
  ASSERT_GT(screens, 0) << "the flood came as bytes: " << sum;
  // What the viewer holds: its last screen and the bytes since, which end
  // with the output after the flood. (Usually those bytes are that output
  // alone; a loaded machine may slow the server below the limit for a frame
  // near the flood's end, and the rest of the flood then comes as bytes.)
  const std::string tail = v.Tail();
  EXPECT_TRUE(tail.ends_with(after)) << tail.size();
  EXPECT_LT(tail.size(), flood.size() / 4);
  Screen seen(80, 24);
  seen.Feed(testsupport::Unb64(last));
  seen.Feed(tail);
  const std::string text = GridText(seen.Snapshot());
  EXPECT_TRUE(text.ends_with(end + "\nafter the flood")) << text;
}

TEST_F(Serve, ALateJoinerGetsTheCurrentScreen) {
  startStream("late");
  Publisher pub = Publisher::Open(server_->Host(), "late");
  ASSERT_TRUE(pub.conn);
  pub.Text(R"({"columns":40,"rows":10})");
  pub.Output("first line\r\n\x1b[32mgreen text\x1b[0m and \x1b[2mfaint\x1b[22m plain\r\n\x1b[2;1H");
  ASSERT_TRUE(WaitFor([&] {
    return jsonutil::String(call(url("/api/lives/late/screen?paneId=main")).j, "text") ==
           "first line\ngreen text and faint plain";
  }));
  Reply screen = call(url("/api/lives/late/screen"));
  EXPECT_EQ(screen.j["columns"], 40);
  EXPECT_EQ(screen.j["rows"], 10);

  Viewer late(*server_, "late");
  ASSERT_TRUE(late.Open());
  json header = late.NextOfType("screen");
  EXPECT_EQ(header["columns"], 40);
  EXPECT_EQ(header["rows"], 10);
  const std::string bytes = testsupport::Unb64(late.Next("SCREEN "));
  Screen drawn(40, 10);
  drawn.Feed(bytes);
  Grid g = drawn.Snapshot();
  EXPECT_EQ(GridText(g), "first line\ngreen text and faint plain");
  EXPECT_EQ(g.cells[40].style.fg, (Color{.kind = Color::kIndexed, .index = 2}));  // "g" of green
  // Faint as a live viewer saw it (libvterm alone drops it).
  EXPECT_EQ(g.cells[55].style, CellStyle{.dim = true});  // "f" of faint
  EXPECT_EQ(g.cells[61].style, CellStyle{});             // "p" of plain
  EXPECT_EQ(g.cursor_row, 1);
  EXPECT_EQ(g.cursor_col, 0);
  // Then the live stream.
  pub.Output("more");
  EXPECT_TRUE(WaitFor([&] { return late.Sum() == sumOf("more"); }));
  // A joiner after that output gets the screen with it, not the one drawn
  // for the first joiner.
  Viewer later(*server_, "late");
  ASSERT_TRUE(later.Open());
  ASSERT_FALSE(later.NextOfType("screen").empty());
  Screen again(40, 10);
  again.Feed(testsupport::Unb64(later.Next("SCREEN ")));
  EXPECT_EQ(GridText(again.Snapshot()), "first line\nmoren text and faint plain");
}

// The server checks the join code's proof on every keyboard message and
// hands the relay what passed in a form of its own, with the PIN's hash that
// the relay checks in turn.
TEST_F(Serve, KeyboardMessagesReachThePublisherWithTheRightPIN) {
  const std::string pin = startStream("keys");
  Publisher main_pub = Publisher::Open(server_->Host(), "keys", "main");
  ASSERT_TRUE(main_pub.conn);
  Viewer v(*server_, "keys");
  ASSERT_TRUE(v.Open());
  const json hello = v.NextOfType("hello");
  EXPECT_EQ(hello["keyboard"], true);
  const std::string nonce = jsonutil::String(hello, "nonce");
  const std::string right = JoinProof(JoinKey(pin, "keys"), nonce);
  const std::string wrong = JoinProof(JoinKey(pin == "000000" ? "000001" : "000000", "keys"), nonce);
  const std::string hash = util::SHA256Hex(pin);
  v.Send(R"({"type":"input","data":"no","paneId":"","proof":")" + wrong + "\"}");
  EXPECT_EQ(v.NextOfType("pin")["error"], "wrong join code");
  v.Send(R"({"type":"chat","text":"not a key"})");
  // What the relay gets is the server's own making: the viewer's extra
  // fields stay behind.
  v.Send(R"({"type":"input","data":"ls\r","paneId":"","proof":")" + right + R"(","extra":"dropped"})");
  EXPECT_EQ(main_pub.ReadText(), R"({"data":"ls\r","paneId":"","pinHash":")" + hash + R"(","type":"input"})");
  v.Send(R"({"type":"pin","proof":")" + right + "\"}");
  EXPECT_EQ(v.NextOfType("pin")["ok"], true);
  // pane2 has no relay of its own yet: the main pane's relay types into it.
  const std::string other_pane = R"({"type":"special-key","key":"Enter","paneId":"pane2","proof":")" + right + "\"}";
  const std::string to_pane2 = R"({"key":"Enter","paneId":"pane2","pinHash":")" + hash + R"(","type":"special-key"})";
  v.Send(other_pane);
  EXPECT_EQ(main_pub.ReadText(), to_pane2);
  Publisher pane2 = Publisher::Open(server_->Host(), "keys", "pane2");
  ASSERT_TRUE(pane2.conn);
  ASSERT_TRUE(WaitFor([&] { return call(url("/api/lives/keys")).j["panes"].size() == 2; }));
  v.Send(other_pane);
  EXPECT_EQ(pane2.ReadText(), to_pane2);
  // Nothing of the refused ones went anywhere.
  EXPECT_EQ(main_pub.ReadText(300), "");
}

TEST_F(Serve, TheChatCarriesViewerCountsAndLines) {
  startStream("chat1");
  std::mutex mu;  // guards got
  std::vector<types::ChatMsg> got;
  broadcast::testing::LoopChat chat(server_->Host(), [&](types::OrchestratorMsg m) {
    if (!std::holds_alternative<types::ChatMsgReceived>(m)) return;  // the connection's own report
    std::lock_guard<std::mutex> lk(mu);
    got.push_back(std::get<types::ChatMsgReceived>(m).Msg);
  }, std::chrono::milliseconds(0));
  auto seen = [&](const std::string& type, int count, const std::string& text = "") {
    return WaitFor([&] {
      std::lock_guard<std::mutex> lk(mu);
      for (const auto& m : got)
        if (m.Type == type && m.Count == count && m.Text == text && m.StreamID == "chat1") return true;
      return false;
    });
  };
  EXPECT_TRUE(seen("viewers", 0));  // right after the join
  {
    Viewer v(*server_, "chat1");
    ASSERT_TRUE(v.Open());
    EXPECT_TRUE(seen("viewers", 1));
    Peer member("ws-client.js", {"ws://" + server_->Host() + "/api/lives/chat/ws"});
    ASSERT_EQ(member.Ready(), "open -");
    member.WriteLine("TEXT " + testsupport::B64(R"({"type":"join","username":"ann","streamId":"chat1"})"));
    member.WriteLine("TEXT " + testsupport::B64(R"({"type":"chat","text":"hello there"})"));
    member.WriteLine("TEXT " + testsupport::B64(R"({"type":"chat","text":")" + std::string(3000, 'y') + "\"}"));
    EXPECT_TRUE(seen("chat", 0, "hello there"));
    bool refused = false;
    for (int i = 0; i < 10 && !refused; ++i) {
      std::string line = member.ReadLine();
      if (!line.starts_with("MSG text ")) continue;
      refused = testsupport::Unb64(line.substr(9)).find("chat line longer than") != std::string::npos;
    }
    EXPECT_TRUE(refused);
    v.peer->WriteLine("CLOSE");
    EXPECT_TRUE(seen("viewers", 0));
  }
  // A late chat member gets the recent lines first.
  Peer late("ws-client.js", {"ws://" + server_->Host() + "/api/lives/chat/ws"});
  late.WriteLine("TEXT " + testsupport::B64(R"({"type":"join","username":"bob","streamId":"chat1"})"));
  std::string first = late.ReadLine();
  ASSERT_TRUE(first.starts_with("MSG text ")) << first;
  EXPECT_NE(testsupport::Unb64(first.substr(9)).find("hello there"), std::string::npos);

  EXPECT_EQ(server_->Stop(), 0);  // ends the chat connection too
  testsupport::SetEnv("DEDEZUDU_SERVER", std::nullopt);
}

// A viewer reads the room without a name: the recent lines, with the time the
// server stamped on each, then new lines and the viewer count. It writes only
// once it joins with a name, on the same connection and in the same room; a
// reader that keeps sending lines is closed like a member that floods.
TEST_F(Serve, AChatReaderReadsWithoutAName) {
  startStream("room1");
  startStream("room2");
  auto frame = [](Peer& p, const json& j) { p.WriteLine("TEXT " + testsupport::B64(j.dump())); };
  // The next chat message, decoded; empty after a quiet timeout_ms.
  auto next = [](Peer& p, int timeout_ms = 5000) {
    for (std::string line; !(line = p.ReadLine(timeout_ms)).empty();) {
      if (line.starts_with("CLOSE ")) return json{{"closed", line.substr(6)}};
      if (!line.starts_with("MSG text ")) continue;
      if (auto j = jsonutil::Parse(testsupport::Unb64(line.substr(9)))) return *j;
    }
    return json{};
  };
  Peer ann("ws-client.js", {"ws://" + server_->Host() + "/api/lives/chat/ws"});
  ASSERT_EQ(ann.Ready(), "open -");
  frame(ann, {{"type", "join"}, {"username", "ann"}, {"streamId", "room1"}});
  EXPECT_EQ(jsonutil::String(next(ann), "type"), "viewers");
  const int64_t before = NowMillis();
  frame(ann, {{"type", "chat"}, {"text", "said before"}});
  EXPECT_EQ(jsonutil::String(next(ann), "text"), "said before");

  Peer reader("ws-client.js", {"ws://" + server_->Host() + "/api/lives/chat/ws"});
  ASSERT_EQ(reader.Ready(), "open -");
  frame(reader, {{"type", "watch"}, {"streamId", "room1"}});
  json old = next(reader);
  EXPECT_EQ(jsonutil::String(old, "text"), "said before");
  EXPECT_EQ(jsonutil::String(old, "username"), "ann");
  EXPECT_GE(jsonutil::Int(old, "timestamp"), before);
  EXPECT_LE(jsonutil::Int(old, "timestamp"), NowMillis());
  EXPECT_EQ(jsonutil::String(next(reader), "type"), "viewers");
  frame(ann, {{"type", "chat"}, {"text", "said after"}});
  EXPECT_EQ(jsonutil::String(next(reader), "text"), "said after");

  // Without a name nothing is written; a join naming another room changes nothing.
  frame(reader, {{"type", "chat"}, {"text", "nameless"}});
  EXPECT_EQ(jsonutil::String(next(reader), "message"), "join the chat with a name to write");
  frame(reader, {{"type", "join"}, {"username", "bob"}, {"streamId", "room2"}});
  EXPECT_EQ(jsonutil::String(next(reader), "message"), "a join names the stream watched");
  frame(reader, {{"type", "join"}, {"username", "bob"}, {"streamId", "room1"}});
  frame(reader, {{"type", "chat"}, {"text", "now with a name"}});
  json line = next(reader);
  EXPECT_EQ(jsonutil::String(line, "username"), "bob");
  EXPECT_EQ(jsonutil::String(line, "text"), "now with a name");
  for (json j = next(ann, 500); !j.empty(); j = next(ann, 500))
    ASSERT_NE(jsonutil::String(j, "text"), "nameless");

  Peer flood("ws-client.js", {"ws://" + server_->Host() + "/api/lives/chat/ws"});
  ASSERT_EQ(flood.Ready(), "open -");
  frame(flood, {{"type", "watch"}, {"streamId", "room2"}});
  for (int i = 0; i < kChatRefusalsBeforeClose; ++i) frame(flood, {{"type", "chat"}, {"text", "x"}});
  std::string closed;
  while (closed.empty()) {
    json j = next(flood);
    if (j.empty()) break;
    closed = jsonutil::String(j, "closed");
  }
  EXPECT_EQ(closed, "1008");
}

TEST_F(Serve, ARestartKeepsStreamsAndALiveRelayContinues) {
  startStream("old");
  {
    Publisher pub = Publisher::Open(server_->Host(), "old");
    ASSERT_TRUE(pub.conn);
    pub.Text(R"({"columns":30,"rows":5})");
    pub.Output("kept on the screen");
    pub.Text(R"({"subtype":"capabilities","type":"metadata","keyboard":true})");
    ASSERT_TRUE(WaitFor([&] { return call(url("/api/lives/old/timeline")).j["records"].size() == 1; }));
    call(url("/api/lives/session-event"), "POST",
         R"({"event":"end","streamId":"old","message":"bye","conclusion":"complete"})");
    // A terminal server that goes after the end: its client clears the
    // terminal as it leaves. The stream keeps the screen it ended with.
    pub.Output("\x1b[2J\x1b[Hcleared after the end");
    pub.Text(R"({"columns":50,"rows":9})");
  }
  ASSERT_TRUE(WaitFor([&] {
    const json panes = call(url("/api/lives/old")).j["panes"];
    return panes.is_array() && panes.size() == 1 && panes[0].value("live", true) == false;
  })) << call(url("/api/lives/old")).body;
  startStream("running");
  startStream("gone");
  ASSERT_EQ(server_->Stop(), 0);

  Start();
  Reply old = call(url("/api/lives/old"));
  ASSERT_EQ(old.status, 200) << old.body;
  EXPECT_EQ(old.j["live"], false);
  EXPECT_EQ(old.j["message"], "bye");
  EXPECT_EQ(old.j["conclusion"], "complete");
  EXPECT_EQ(call(url("/api/lives/old/timeline")).j["records"][0]["subtype"], "capabilities");
  Reply screen = call(url("/api/lives/old/screen"));
  EXPECT_EQ(screen.j["text"], "kept on the screen");
  EXPECT_EQ(screen.j["columns"], 30);
  Viewer v(*server_, "old");
  ASSERT_TRUE(v.Open());
  EXPECT_EQ(v.NextOfType("hello")["live"], false);
  Screen drawn(30, 5);
  drawn.Feed(testsupport::Unb64(v.Next("SCREEN ")));
  EXPECT_EQ(GridText(drawn.Snapshot()), "kept on the screen");

  // A stream that was live is interrupted until its relay comes back: not
  // live, not ended; its viewers hear when it is live again.
  for (const char* id : {"running", "gone"}) {
    Reply r = call(url(std::string("/api/lives/") + id));
    EXPECT_EQ(r.j["live"], false) << id;
    EXPECT_EQ(r.j["state"], "interrupted") << id;
  }
  Viewer watcher(*server_, "running");
  ASSERT_TRUE(watcher.Open());
  json hello = watcher.NextOfType("hello");
  EXPECT_EQ(hello["state"], "interrupted");
  EXPECT_EQ(hello["live"], false);
  {
    Publisher again = Publisher::Open(server_->Host(), "running");
    ASSERT_TRUE(again.conn);
    EXPECT_EQ(watcher.NextOfType("state")["state"], "live");
    Reply r = call(url("/api/lives/running"));
    EXPECT_EQ(r.j["live"], true);
    EXPECT_EQ(r.j["state"], "live");
    again.Output("after restart");
    EXPECT_TRUE(WaitFor([&] {
      return jsonutil::String(call(url("/api/lives/running/screen")).j, "text") == "after restart";
    }));
  }
  // Its relay gone again: interrupted, and its viewers are told.
  EXPECT_EQ(watcher.NextOfType("state")["state"], "interrupted");
  EXPECT_EQ(call(url("/api/lives/running")).j["state"], "interrupted");
  // The stream whose relay never came back is still interrupted, and is
  // listed so.
  Reply list = call(url("/api/lives"));
  bool listed = false;
  for (const auto& st : list.j["streams"])
    if (st["streamId"] == "gone") {
      listed = true;
      EXPECT_EQ(st["state"], "interrupted");
      EXPECT_EQ(st["live"], false);
    }
  EXPECT_TRUE(listed) << list.body;
  EXPECT_EQ(call(url("/api/lives/old")).j["state"], "ended");
}

TEST_F(Serve, BadInputNeverTakesTheServerDown) {
  startStream("bad");
  // A header past the limit.
  httpc::Request big;
  big.url = url("/api/lives");
  big.headers = {{"X-Filler", std::string(32 << 10, 'h')}};
  auto r = httpc::Do(big);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 431);
  // Bad WebSocket targets.
  for (const char* path : {"/api/lives/broadcast/ws?streamId=a%2Fb&paneId=main",
                           "/api/lives/broadcast/ws?streamId=bad&paneId=../x", "/api/lives/view/ws?streamId=unknown",
                           "/api/lives/other/ws"}) {
    auto c = testsupport::WsClient::Dial(server_->Host(), path);
    EXPECT_FALSE(c) << path;
  }
  // A publisher sending junk, a viewer sending a frame past its limit.
  Publisher pub = Publisher::Open(server_->Host(), "bad");
  ASSERT_TRUE(pub.conn);
  pub.Text("not json");
  pub.Text(R"({"columns":-1,"rows":5})");
  pub.Text(R"([1,2,3])");
  ASSERT_TRUE(pub.conn->SendBinary("9other ttyd message"));
  Viewer v(*server_, "bad");
  ASSERT_TRUE(v.Open());
  v.Send(std::string(kMaxViewerFrame + 100, 'k'));
  EXPECT_FALSE(v.Next("CLOSE ").empty());
  pub.Output("still here");
  EXPECT_TRUE(WaitFor([&] {
    return jsonutil::String(call(url("/api/lives/bad/screen")).j, "text") == "still here";
  }));
  EXPECT_EQ(call(url("/api/lives/bad/timeline")).j["records"].size(), 0u);
}

TEST(ServeSafety, PublishingFromANonLoopbackPeerIsRefused) {
  Sandbox sb;
  const std::string address = testing::NonLoopbackAddress();
  if (address.empty()) GTEST_SKIP() << "this machine has no non-loopback IPv4 address to connect from";
  ServeProcess server({"--listen", "0.0.0.0:0", "--data", sb.Path("data")});
  ASSERT_FALSE(server.Host().empty()) << server.Line();
  const std::string port = server.Host().substr(server.Host().rfind(':') + 1);
  const std::string local = "127.0.0.1:" + port, remote = address + ":" + port;
  // Connecting to our own non-loopback address makes it the peer's address.
  for (const char* path : {"/api/lives/session-event", "/api/lives/metadata", "/api/lives/sync", "/_relay/snapshot"}) {
    Reply r = call("http://" + remote + path, "POST", R"({"event":"start","streamId":"far"})");
    EXPECT_EQ(r.status, 403) << path;
    EXPECT_NE(jsonutil::String(r.j, "error").find("only from this machine"), std::string::npos) << r.body;
  }
  auto ws = testsupport::WsClient::Dial(remote, "/api/lives/broadcast/ws?streamId=far&paneId=main");
  ASSERT_FALSE(ws);
  EXPECT_NE(ws.error().message.find("403"), std::string::npos) << ws.error().message;
  EXPECT_EQ(call("http://" + remote + "/api/lives").j["streams"].size(), 0u);

  // The same calls from loopback work, and viewers may come from anywhere.
  EXPECT_EQ(call("http://" + local + "/api/lives/session-event", "POST", R"({"event":"start","streamId":"far"})").status,
            200);
  EXPECT_TRUE(testsupport::WsClient::Dial(local, "/api/lives/broadcast/ws?streamId=far&paneId=main"));
  EXPECT_TRUE(testsupport::WsClient::Dial(remote, "/api/lives/view/ws?streamId=far&paneId=main"));
  EXPECT_EQ(call("http://" + remote + "/api/lives/far").status, 200);
}

// The same decision end to end where no address of this machine will do: in
// a user and network namespace of its own, the server listens on 10.1.1.1
// only, and curl connects from that address or, to show it is the peer's
// address that counts, from 127.0.0.1.
TEST(ServeSafety, PublishingFromANonLoopbackAddressInANamespaceIsRefused) {
  Sandbox sb;
  auto probe = proc::Run({.argv = {"unshare", "-rn", "true"}, .timeout = std::chrono::seconds(10)});
  if (!probe || !probe->Ok())
    GTEST_SKIP() << "unshare -rn is not allowed here: " << (probe ? probe->err : probe.error().message);
  sb.WriteFile("web/viewer.html", "<html>the viewer page</html>\n");
  const std::string script = sb.WriteFile("inside.sh", R"sh(set -u
ip addr add 10.1.1.1/32 dev lo && ip link set lo up || exit 3
"$1" serve --listen 10.1.1.1:0 --data "$2/data" --web "$2/web" > "$2/serve.log" 2>&1 &
pid=$!
trap 'kill $pid; wait $pid' EXIT
for i in $(seq 100); do grep -q 'listening on' "$2/serve.log" && break; sleep 0.1; done
host=$(sed -n 's|.*listening on http://\([^ ]*\).*|\1|p' "$2/serve.log")
[ -n "$host" ] || { cat "$2/serve.log"; exit 4; }
code() { curl -s -o /dev/null -m 5 -w '%{http_code}' "$@"; }
body='{"event":"start","streamId":"far"}'
post() { code -X POST -H 'Content-Type: application/json' -d "$body" "$@"; }
upgrade() { code -H 'Connection: Upgrade' -H 'Upgrade: websocket' -H 'Sec-WebSocket-Version: 13' \
  -H 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==' "$@"; }
for p in /api/lives/session-event /api/lives/metadata /api/lives/sync /_relay/snapshot; do
  echo "far POST $p $(post "http://$host$p")"
done
echo "far WS broadcast $(upgrade "http://$host/api/lives/broadcast/ws?streamId=far&paneId=main")"
echo "local POST /api/lives/session-event $(post --interface 127.0.0.1 "http://$host/api/lives/session-event")"
echo "far GET /lives/far $(code "http://$host/lives/far")"
echo "far GET /api/lives/far $(code "http://$host/api/lives/far")"
echo "far WS view $(upgrade "http://$host/api/lives/view/ws?streamId=far&paneId=main")"
)sh");
  auto run = proc::Run({.argv = {"unshare", "-rn", "sh", script, testsupport::OrvaneBinary(), sb.Root()},
                        .timeout = std::chrono::seconds(60)});
  ASSERT_TRUE(run);
  ASSERT_EQ(run->exit_code, 0) << run->out << run->err;
  // A viewer's upgrade is answered 101 and then held open until curl's
  // time limit ends it; the answer is what counts.
  EXPECT_EQ(run->out,
            "far POST /api/lives/session-event 403\n"
            "far POST /api/lives/metadata 403\n"
            "far POST /api/lives/sync 403\n"
            "far POST /_relay/snapshot 403\n"
            "far WS broadcast 403\n"
            "local POST /api/lives/session-event 200\n"
            "far GET /lives/far 200\n"
            "far GET /api/lives/far 200\n"
            "far WS view 101\n");
}

// libvterm and SQLite are the server's own: any other command starts without
// them (nor libcurl, libmicrohttpd and OpenSSL, which it opens when it needs
// them), and a server has them once it runs.
TEST(ServeCommand, OnlyAServerLoadsLibvtermAndSQLite) {
  Sandbox sb;
  const std::vector<std::string> lazy = {"libvterm.so", "libsqlite3.so", "libcurl.so", "libmicrohttpd.so",
                                         "libssl.so", "libcrypto.so"};
  // The dynamic loader lists what a start maps, and runs nothing.
  std::vector<std::string> env = {"LD_TRACE_LOADED_OBJECTS=1", "PATH=/usr/bin:/bin"};
  auto listed = proc::Run({.argv = {testsupport::OrvaneBinary(), "hook", "prompt"}, .env = env});
  ASSERT_TRUE(listed);
  ASSERT_NE(listed->out.find("libc.so"), std::string::npos) << listed->out << listed->err;
  for (const auto& lib : lazy) EXPECT_EQ(listed->out.find(lib), std::string::npos) << lib << " in\n" << listed->out;
  // Nor does a hook for a directory with no broadcast open any of them on its
  // way: the loader names each library it opens, at start or later.
  env = {"LD_DEBUG=files", "PATH=/usr/bin:/bin", "HOME=" + sb.Root(), "ORVANE_HOME=" + sb.Root()};
  const std::string event = R"({"cwd":")" + sb.Root() + R"(","transcript_path":"t.jsonl","session_id":"s"})";
  auto hook = proc::Run({.argv = {testsupport::OrvaneBinary(), "hook", "prompt"}, .env = env, .stdin_data = event});
  ASSERT_TRUE(hook);
  ASSERT_EQ(hook->exit_code, 0) << hook->err;
  ASSERT_NE(hook->err.find("libc.so"), std::string::npos) << hook->err;
  for (const auto& lib : lazy) EXPECT_EQ(hook->err.find(lib), std::string::npos) << lib << " in\n" << hook->err;

  ServeProcess server({"--listen", "127.0.0.1:0", "--data", sb.Path("data")});
  ASSERT_FALSE(server.Host().empty()) << server.Line();
  std::ifstream in("/proc/" + std::to_string(server.Pid()) + "/maps");
  const std::string maps((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (const char* lib : {"libvterm.so", "libsqlite3.so"})
    EXPECT_NE(maps.find(lib), std::string::npos) << lib << " not mapped in the server";
}

TEST(ServeCommand, RefusesBadArguments) {
  Sandbox sb;
  const std::vector<std::vector<std::string>> bad = {
      {"--listen", "nowhere"},          {"--bogus"},
      {"--idle-timeout", "0"},          {"--idle-timeout", "-5"},
      {"--max-per-address", "many"},    {"--max-connections", "99999999999"},
      {"--allow-origin", "javascript:alert(1)"},
      {"--allow-embed", "https://ok.example\r\nSet-Cookie: x=y"},
  };
  for (const auto& args : bad) {
    ServeProcess server(args);
    EXPECT_TRUE(server.Host().empty()) << server.Line();
    EXPECT_EQ(server.Stop(), 1);
  }
}

}  // namespace
}  // namespace orvane::serve
