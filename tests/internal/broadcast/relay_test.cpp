#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <random>
#include <string>

#include <future>

#include "config/config.h"
#include "fake_server.h"
#include "internal/broadcast/internal.h"
#include "loop/loop.h"
#include "internal/redact/redact.h"
#include "internal/tmux/tmux.h"
#include "internal/util/util.h"
#include "proc/proc.h"
#include "support/peer.h"
#include "support/pty.h"
#include "support/sandbox.h"

namespace orvane::broadcast {
namespace {

using testing::FakeServer;
using testing::RunOnLoop;
using testing::Ttyd;
using testsupport::Sandbox;
using testsupport::Tmux;
using testsupport::WaitFor;

// A relay of stream "s1", pane "main", on an event loop of its own, against
// a fake server and a real orvane-ttyd, beside a private tmux server with
// session orvane-s1.
class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The relay sizes its client by the pane alone: a terminal on standard
    // input (the owner's, once) must not count. Keep the test's own out.
    int null = open("/dev/null", O_RDONLY);
    savedStdin_ = dup(0);
    dup2(null, 0);
    close(null);
    tmux_ = std::make_unique<Tmux>(sb_);
    tmux_->Run({"new-session", "-d", "-s", "orvane-s1", "-n", "main", "-x", "90", "-y", "20", "cat"});
    tmux_->Run({"new-window", "-d", "-t", "orvane-s1", "-n", "pane2", "cat"});
    SetHost(server_.Host());
    loop_.Start();
  }
  void TearDown() override {
    OnLoop([&] { relay_.reset(); });
    loop_.Stop();
    dup2(savedStdin_, 0);
    close(savedStdin_);
  }
  // Runs fn on the loop and waits for it.
  void OnLoop(std::function<void()> fn) { RunOnLoop(loop_, std::move(fn)); }
  void Start(int port, RelayOptions options = {}, std::string pinHash = "", RelayLink link = {}) {
    if (!link.serverHost) link = Link();
    RelayParams p;
    p.streamID = "s1";
    p.paneId = "main";
    p.ttydPort = port;
    p.pinHash = std::move(pinHash);
    p.options = options;
    OnLoop([&] { relay_ = std::make_unique<Relay>(loop_, p, link); });
  }
  void Start(const Ttyd& ttyd, RelayOptions options = {}, std::string pinHash = "") {
    Start(ttyd.Port(), options, std::move(pinHash));
  }
  // Stops the relay and waits for its done; false when it never came.
  bool Stop(std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    auto done = std::make_shared<std::promise<void>>();
    auto f = done->get_future();
    OnLoop([&] { relay_->Stop([done] { done->set_value(); }); });
    return f.wait_for(limit) == std::future_status::ready;
  }
  // ttyd attached to the tmux session, as a pane's ttyd is: through a
  // session of its own grouped with it, without a status line.
  std::vector<std::string> Attach() {
    return {"sh", "-c", tmux::GroupAttachCommand("orvane-s1", "orvane-s1-ttyd-main", "main", {{"status", "off"}})};
  }
  std::string PaneSize() {
    return tmux_->Run({"display-message", "-t", "orvane-s1:main", "-p", "{\"columns\":#{pane_width},\"rows\":#{pane_height}}"});
  }
  // What the terminal server's tmux client draws.
  std::string ClientSize() {
    return tmux_->Run({"list-clients", "-F", "{\"columns\":#{client_width},\"rows\":#{client_height}}"});
  }
  // The relay's link: the host it reads, and the connections it reports.
  RelayLink Link() {
    RelayLink link;
    link.serverHost = [this] {
      std::lock_guard<std::mutex> lk(linkMu_);
      return host_;
    };
    link.connected = [this](const std::string& host) {
      std::lock_guard<std::mutex> lk(linkMu_);
      ++connects_;
      connHost_ = host;
    };
    link.disconnected = [this] {
      std::lock_guard<std::mutex> lk(linkMu_);
      ++downs_;
    };
    return link;
  }
  void SetHost(const std::string& host) {
    std::lock_guard<std::mutex> lk(linkMu_);
    host_ = host;
  }
  int Connects() {
    std::lock_guard<std::mutex> lk(linkMu_);
    return connects_;
  }
  int Downs() {
    std::lock_guard<std::mutex> lk(linkMu_);
    return downs_;
  }
  std::string ConnHost() {
    std::lock_guard<std::mutex> lk(linkMu_);
    return connHost_;
  }
  bool ServerConnSet() { return Connects() > 0; }
  void Offer(const std::string& json) {
    OnLoop([&] { relay_->OfferMetadata(json); });
  }

  Sandbox sb_;
  std::unique_ptr<Tmux> tmux_;
  FakeServer server_;
  std::mutex linkMu_;  // guards host_, connects_, downs_ and connHost_
  std::string host_;
  int connects_ = 0, downs_ = 0;
  std::string connHost_;
  loop::Loop loop_;
  std::unique_ptr<Relay> relay_;  // the loop's thread only
  int savedStdin_ = -1;
};

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

TEST_F(RelayTest, OutputByteForByteAndScreenSizeOncePerSession) {
  // Every byte but newline (the terminal turns "\n" into "\r\n"), in a
  // pseudo-random order, 64 KiB: several frames, none of it valid text.
  std::mt19937 rng(7);
  std::string data;
  while (data.size() < 65536) {
    char c = static_cast<char>(rng() & 0xff);
    if (c != '\n') data += c;
  }
  std::string file = sb_.WriteFile("out.bin", data);
  Ttyd ttyd(sb_, {"sh", "-c", "cat '" + file + "'; exec sleep 60"});
  Start(ttyd);

  ASSERT_TRUE(server_.WaitCount("connect", 1));
  EXPECT_EQ(server_.Of("connect")[0]["url"], "/api/lives/broadcast/ws?streamId=s1&paneId=main");
  std::string got;
  ASSERT_TRUE(WaitFor([&] {
    got.clear();
    for (auto& b : server_.Binaries()) {
      if (b.empty() || b[0] != '0') return false;  // only output frames, each marked "0"
      got += b.substr(1);
    }
    return got.size() >= data.size();
  }, 10000)) << got.size();
  EXPECT_TRUE(got == data) << "output differs from what the command wrote";
  EXPECT_TRUE(ServerConnSet());

  // Three more size checks pass without a change: still one size message.
  ASSERT_TRUE(WaitFor([&] { return server_.Sizes().size() >= 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(1600));
  auto sizes = server_.Sizes();
  ASSERT_EQ(sizes.size(), 1u);
  // The terminal server runs no tmux client here: the client's size is the
  // one the relay gave it, the pane's.
  EXPECT_EQ(sizes[0]["data"], R"({"columns":90,"rows":20})");
}

// The terminal server's client gets the pane's size, and the server learns
// the size of what that client draws before any output: the first redraw,
// the only copy of what the pane drew before the session, reaches it
// complete and at the right size.
TEST_F(RelayTest, WhatThePaneDrewBeforeTheSessionReachesTheServerWhole) {
  tmux_->Run({"set-option", "-t", "orvane-s1", "window-size", "largest"});
  const std::string wide = std::string(68, '.') + "drawn-before-relay";  // 86 columns: past 80
  tmux_->Run({"send-keys", "-t", "orvane-s1:main", "-l", "--", wide});
  ASSERT_TRUE(WaitFor([&] { return tmux_->Capture("orvane-s1:main").find(wide) != std::string::npos; }));
  const std::string paneSize = Trim(PaneSize());
  Ttyd ttyd(sb_, Attach());
  Start(ttyd);

  ASSERT_TRUE(WaitFor([&] {
    std::string got;
    for (auto& b : server_.Binaries()) got += b;
    return got.find("drawn-before-relay") != std::string::npos;
  }, 10000));
  EXPECT_EQ(tmux_->Run({"list-clients", "-F", "#{client_width}x#{client_height}"}), "90x20\n");
  EXPECT_EQ(Trim(PaneSize()), paneSize);
  const std::string clientSize = Trim(ClientSize());
  std::string first;
  for (auto& e : server_.Events()) {
    const std::string ev = e.value("ev", "");
    if (ev == "binary" || ev == "text") {
      first = ev == "text" ? e.value("data", "") : "output";
      break;
    }
  }
  EXPECT_EQ(first, clientSize);
}

// Viewers see the agent pane and nothing else of the owner's window: not the
// key bar below it, not the owner's status line. While the owner is away the
// terminal server's client sizes the window, and the pane shrinks with it:
// the size then holds rather than shrink the pane again and again.
TEST_F(RelayTest, ViewersSeeTheAgentPaneAloneAndItsSizeHoldsWhileTheOwnerIsAway) {
  tmux_->Run({"set-option", "-t", "=orvane-s1:", "status-right", "OWNERS-HINT"});
  std::vector<std::string> env = util::FilterEnv(util::FilterEnv(config::Current()->environ, "TERM"), "TMUX");
  env.push_back("TERM=xterm-256color");
  auto owner = std::make_unique<testsupport::PtyProcess>(
      std::vector<std::string>{"tmux", "attach", "-t", "=orvane-s1:"}, env, 100, 31);
  ASSERT_TRUE(owner->WaitOutput("OWNERS-HINT"));
  tmux_->Run({"split-window", "-v", "-l", "2", "-t", "=orvane-s1:=main", "echo OWNERS-KEY-BAR; exec sleep 600"});
  tmux_->Run({"select-pane", "-t", "=orvane-s1:=main.0"});
  tmux_->Run({"send-keys", "-t", "=orvane-s1:=main.0", "-l", "--", "agent-text"});
  // 31 rows: the status line, the key bar and the border above it leave 27.
  ASSERT_TRUE(WaitFor([&] { return Trim(PaneSize()) == R"({"columns":100,"rows":27})"; })) << PaneSize();
  Ttyd ttyd(sb_, Attach());
  Start(ttyd);
  auto shown = [&] {
    std::string got;
    for (auto& b : server_.Binaries()) got += b;
    return got;
  };
  ASSERT_TRUE(WaitFor([&] { return shown().find("agent-text") != std::string::npos; }, 10000));
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_EQ(shown().find("OWNERS-KEY-BAR"), std::string::npos);
  EXPECT_EQ(shown().find("OWNERS-HINT"), std::string::npos);
  ASSERT_EQ(server_.Sizes().size(), 1u);
  EXPECT_EQ(server_.Sizes()[0]["data"], R"({"columns":100,"rows":27})");
  EXPECT_EQ(tmux_->Run({"list-clients", "-t", "=orvane-s1-ttyd-main:", "-F", "#{client_width}x#{client_height}"}),
            "100x27\n");

  owner.reset();
  ASSERT_TRUE(WaitFor([&] { return Trim(PaneSize()) != R"({"columns":100,"rows":27})"; })) << PaneSize();
  const std::string shrunk = Trim(PaneSize());
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(Trim(PaneSize()), shrunk);
  EXPECT_EQ(server_.Sizes().size(), 1u);
  EXPECT_EQ(tmux_->Run({"list-clients", "-F", "#{client_width}x#{client_height}"}), "100x27\n");
}

TEST_F(RelayTest, SnapshotAndDetectedURLArePosted) {
  Ttyd ttyd(sb_, {"sh", "-c",
                  "printf 'visit \\033[34mhttps://claude.ai/oauth/authorize?x=1\\033[0m now\\n'; "
                  "printf 'again https://claude.ai/oauth/authorize?x=1 \\n'; exec sleep 60"});
  tmux_->Run({"send-keys", "-t", "orvane-s1:main", "-l", "--", "snapshot-marker"});
  RelayOptions o;
  o.snapshotInterval = std::chrono::milliseconds(300);
  Start(ttyd, o);
  ASSERT_TRUE(WaitFor([&] {
    for (auto& p : server_.Of("post"))
      if (p["path"] == "/_relay/snapshot") return true;
    return false;
  }));
  for (auto& p : server_.Of("post")) {
    if (p["path"] != "/_relay/snapshot") continue;
    std::string body = p["body"];
    EXPECT_EQ(body.rfind("{\"snapshot\":", 0), 0u) << body;
    auto j = jsonutil::Parse(body);
    ASSERT_TRUE(j);
    EXPECT_EQ((*j)["streamId"], "s1");
    EXPECT_NE((*j)["snapshot"].get<std::string>().find("snapshot-marker"), std::string::npos);
    break;
  }
  ASSERT_TRUE(WaitFor([&] {
    for (auto& p : server_.Of("post"))
      if (p["path"] == "/api/lives/metadata") return true;
    return false;
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int reports = 0;
  for (auto& p : server_.Of("post")) {
    if (p["path"] != "/api/lives/metadata") continue;
    ++reports;
    auto j = jsonutil::Parse(p["body"].get<std::string>());
    ASSERT_TRUE(j);
    EXPECT_EQ((*j)["url"], "https://claude.ai/oauth/authorize?x=1");
    EXPECT_EQ((*j)["context"], "claude-login");
  }
  EXPECT_EQ(reports, 1);  // the second print of the same address is not reported

  // The command drew nothing more: later rounds post no snapshot.
  auto snapshots = [&] {
    int n = 0;
    for (auto& p : server_.Of("post")) n += p["path"] == "/_relay/snapshot";
    return n;
  };
  int before = snapshots();
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_EQ(snapshots(), before);
}

TEST_F(RelayTest, KeyboardInputAndPassThrough) {
  Ttyd ttyd(sb_, Attach());
  Start(ttyd, {}, SHA256Hex("2468"));
  ASSERT_TRUE(server_.WaitCount("connect", 1));
  // The relay attached its client: wait for the terminal server's tmux client.
  ASSERT_TRUE(WaitFor([&] { return !tmux_->Run({"list-clients"}, false).empty(); }));

  server_.Text(jsonutil::json({{"type", "input"}, {"data", "wrong-pin-text"}, {"pinHash", SHA256Hex("1111")}}).dump());
  server_.Text(jsonutil::json({{"type", "input"}, {"data", "typed-by-viewer"}, {"pinHash", SHA256Hex("2468")}}).dump());
  server_.Text(jsonutil::json({{"type", "input"}, {"data", "in-pane-two"}, {"pinHash", SHA256Hex("2468")}, {"paneId", "pane2"}}).dump());
  ASSERT_TRUE(WaitFor([&] { return tmux_->Capture("orvane-s1:main").find("typed-by-viewer") != std::string::npos; }));
  ASSERT_TRUE(WaitFor([&] { return tmux_->Capture("orvane-s1:pane2").find("in-pane-two") != std::string::npos; }));
  EXPECT_EQ(tmux_->Capture("orvane-s1:main").find("wrong-pin-text"), std::string::npos);
  EXPECT_EQ(tmux_->Capture("orvane-s1:main").find("in-pane-two"), std::string::npos);

  // Not a keyboard message: a ttyd resize reaches the terminal server, whose
  // tmux client takes the new size.
  server_.Text(R"(1{"columns":101,"rows":33})");
  EXPECT_TRUE(WaitFor([&] { return tmux_->Run({"list-clients", "-F", "#{client_width}x#{client_height}"}) == "101x33\n"; }))
      << tmux_->Run({"list-clients", "-F", "#{client_width}x#{client_height}"});

  // A ping from the server is answered with the same payload.
  server_.Command("PING " + testing::B64("hi"));
  ASSERT_TRUE(server_.WaitCount("pong", 1));
  EXPECT_EQ(server_.Of("pong")[0]["b64"], testing::B64("hi"));
}

// The owner gives the stream a new join code while viewers are connected: from
// then on the old code types nothing and the new one works, in the same
// session (no viewer is dropped for it).
TEST_F(RelayTest, KeyboardFollowsANewPinWithinTheSession) {
  Ttyd ttyd(sb_, Attach());
  Start(ttyd, {}, SHA256Hex("2468"));
  ASSERT_TRUE(server_.WaitCount("connect", 1));
  ASSERT_TRUE(WaitFor([&] { return !tmux_->Run({"list-clients"}, false).empty(); }));
  auto input = [](const std::string& text, const std::string& pin) {
    return jsonutil::json({{"type", "input"}, {"data", text}, {"pinHash", SHA256Hex(pin)}}).dump();
  };
  server_.Text(input("before-the-change", "2468"));
  ASSERT_TRUE(WaitFor([&] { return tmux_->Capture("orvane-s1:main").find("before-the-change") != std::string::npos; }));

  OnLoop([&] { relay_->SetPinHash(SHA256Hex("135790")); });
  server_.Text(input("old-code-after", "2468"));
  server_.Text(input("new-code-after", "135790"));
  ASSERT_TRUE(WaitFor([&] { return tmux_->Capture("orvane-s1:main").find("new-code-after") != std::string::npos; }));
  EXPECT_EQ(tmux_->Capture("orvane-s1:main").find("old-code-after"), std::string::npos);
  EXPECT_EQ(server_.Of("connect").size(), 1u);
  EXPECT_TRUE(server_.Of("close").empty());
}

TEST_F(RelayTest, ReconnectsAfterTwoSecondsWithAFreshSession) {
  Ttyd ttyd(sb_, Attach());
  Start(ttyd);
  ASSERT_TRUE(server_.WaitCount("connect", 1));
  ASSERT_TRUE(WaitFor([&] { return server_.Sizes().size() == 1; }));
  ASSERT_TRUE(ServerConnSet());

  server_.Command("END");  // the server drops the socket
  ASSERT_TRUE(server_.WaitCount("close", 1));
  ASSERT_TRUE(server_.WaitCount("connect", 2, 8000));
  auto closeAt = server_.Of("close")[0]["t"].get<int64_t>();
  auto againAt = server_.Of("connect")[1]["t"].get<int64_t>();
  EXPECT_GE(againAt - closeAt, 1900);
  EXPECT_LT(againAt - closeAt, 5000);
  // The new session reports the unchanged pane size again.
  EXPECT_TRUE(WaitFor([&] { return server_.Sizes().size() == 2; }));

  EXPECT_EQ(Downs(), 1);  // told once for the outage

  // A reconnection asked for (as a server change does) also makes the relay
  // connect again.
  ASSERT_TRUE(WaitFor([&] { return Connects() == 2; }));
  OnLoop([&] { relay_->Reconnect(); });
  ASSERT_TRUE(server_.WaitCount("close", 2));
  ASSERT_TRUE(server_.WaitCount("connect", 3, 8000));
  ASSERT_TRUE(WaitFor([&] { return Connects() == 3; }));
}

TEST_F(RelayTest, ServerChangeTakesEffectAtTheNextSession) {
  Ttyd ttyd(sb_, Attach());
  Start(ttyd);
  ASSERT_TRUE(server_.WaitCount("connect", 1));
  ASSERT_TRUE(WaitFor([&] { return ServerConnSet(); }));
  EXPECT_EQ(ConnHost(), server_.Host());
  FakeServer other;
  SetHost(other.Host());
  OnLoop([&] { relay_->Reconnect(); });  // what a server change does
  ASSERT_TRUE(other.WaitCount("connect", 1, 8000));
  EXPECT_EQ(server_.Of("connect").size(), 1u);
  EXPECT_TRUE(WaitFor([&] { return other.Sizes().size() == 1; }));
  EXPECT_TRUE(WaitFor([&] { return ConnHost() == other.Host(); })) << "the new connection is reported";
}

TEST_F(RelayTest, MetadataQueuedWhileServerIsDownArrivesInOrder) {
  Ttyd ttyd(sb_, Attach());
  Start(ttyd);
  ASSERT_TRUE(server_.WaitCount("connect", 1));
  Offer(R"({"type":"metadata","n":0})");
  auto metas = [&] {
    std::vector<std::string> out;
    for (auto& e : server_.Of("text"))
      if (e["data"].get<std::string>().find("\"metadata\"") != std::string::npos) out.push_back(e["data"]);
    return out;
  };
  ASSERT_TRUE(WaitFor([&] { return metas().size() == 1; }));

  server_.Command("REFUSE");
  server_.Command("END");
  ASSERT_TRUE(server_.WaitCount("close", 1));
  for (int i = 1; i <= 5; ++i) Offer(R"({"type":"metadata","n":)" + std::to_string(i) + "}");
  ASSERT_TRUE(server_.WaitCount("refused", 1, 8000));  // a session failed while the server was away
  server_.Command("ACCEPT");
  ASSERT_TRUE(server_.WaitCount("connect", 2, 8000));
  ASSERT_TRUE(WaitFor([&] { return metas().size() >= 6; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::vector<std::string> want;
  for (int i = 0; i <= 5; ++i) want.push_back(R"({"type":"metadata","n":)" + std::to_string(i) + "}");
  EXPECT_EQ(metas(), want);
}

TEST_F(RelayTest, StopEndsTheLiveSession) {
  Ttyd ttyd(sb_, Attach());
  Start(ttyd);
  ASSERT_TRUE(server_.WaitCount("connect", 1));
  ASSERT_TRUE(WaitFor([&] { return ServerConnSet(); }));
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(Stop());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  EXPECT_TRUE(server_.WaitCount("close", 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(server_.Of("connect").size(), 1u);  // no further session
}

TEST_F(RelayTest, DebugLinesCarryTheirTags) {
  testsupport::SetEnv("ORVANE_DEBUG", "1");
  if (!util::DebugEnabled()) GTEST_SKIP() << "debug flag already read as off in this process";
  std::string log = sb_.Path("stderr.log");
  fflush(stderr);
  int saved = dup(2);
  int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(fd, 2);
  close(fd);
  {
    Ttyd ttyd(sb_, Attach());
    Start(ttyd);
    EXPECT_TRUE(server_.WaitCount("connect", 1));
    EXPECT_TRUE(WaitFor([&] { return server_.Sizes().size() == 1; }));
    server_.Text(R"({"type":"input","data":"x","pinHash":"00"})");
    EXPECT_TRUE(WaitFor([&] { return testsupport::ReadFile(log).find("[keyboard]") != std::string::npos; }));
    EXPECT_TRUE(Stop());
    OnLoop([&] { relay_.reset(); });
  }
  // No ttyd on port 1: the first session fails.
  Start(1);
  EXPECT_TRUE(WaitFor([&] { return Downs() == 1; }));
  OnLoop([&] { relay_.reset(); });
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  testsupport::SetEnv("ORVANE_DEBUG", std::nullopt);
  std::string text = testsupport::ReadFile(log);
  // The init carries the 90x20 pane's size, and the server's screen takes
  // the same.
  for (const char* line : {"[broadcast] sending ttyd init with size 90x20\n",
                           "[broadcast] relay active for stream s1\n",
                           "[broadcast] screen size 90x20\n",
                           "[keyboard] rejected: invalid PIN hash\n",
                           "[broadcast] relay disconnected for stream s1\n",
                           "[broadcast] ttyd connect error: "})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n--- log:\n" << text;
}

// What a pane prints that must never reach the server: an environment with a
// secret-named variable, a JWT and a private key, some of it in colour.
TEST_F(RelayTest, SecretsNeverReachTheServer) {
  const std::string secret = "Zq9vL2pW8xYt";
  const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U";
  const std::string key = "MIIEowIBAAKCAQEA0Z3VS5JJcds3xfnygWyF0qJRrQ2bYcMtqkqn7gQ1jhk0Z3V";
  ASSERT_TRUE(redact::Init({"DEPLOY_TOKEN=" + secret}));
  const std::string script = sb_.WriteFile(
      "print.sh", "printf 'HOME=/home/owner\\nDEPLOY_TOKEN=\\033[33m" + secret + "\\033[0m\\n'\n"
                  "printf 'value alone: " + secret + "\\n'\n"
                  "printf 'cookie: \\033[1m" + jwt.substr(0, 30) + "\\033[22m" + jwt.substr(30) + "\\n'\n"
                  "printf -- '-----BEGIN RSA PRIVATE KEY-----\\n'\n"
                  "for i in 1 2 3 4 5 6 7 8; do printf '" + key + "\\n'; done\n"
                  "printf -- '-----END RSA PRIVATE KEY-----\\ndone\\n'\n");
  // What the pane prints, for comparison, with the terminal's line ends.
  auto printed = proc::Run({.argv = {"sh", script}});
  ASSERT_TRUE(printed && printed->Ok());
  std::string pane;
  for (char c : printed->out) pane += c == '\n' ? std::string("\r\n") : std::string(1, c);

  Ttyd ttyd(sb_, {"sh", "-c", "sh '" + script + "'; exec sleep 60"});
  // The snapshot pane shows the same secrets (cat echoes what is typed).
  tmux_->Run({"send-keys", "-t", "orvane-s1:main", "-l", "--", "token " + secret + " PASSWORD=correcthorse"});
  RelayOptions o;
  o.snapshotInterval = std::chrono::milliseconds(300);
  Start(ttyd, o);
  Offer(R"({"type":"metadata","subtype":"stream_info","note":"DEPLOY_TOKEN=)" + secret + R"("})");

  std::string got;
  ASSERT_TRUE(WaitFor([&] {
    got.clear();
    for (auto& b : server_.Binaries()) got += b.substr(1);
    return got.size() >= pane.size();
  }, 10000)) << got;
  // The same screen: every byte the same except secret characters, now '*'.
  ASSERT_EQ(got.size(), pane.size()) << got;
  for (size_t i = 0; i < pane.size(); ++i)
    ASSERT_TRUE(got[i] == pane[i] || got[i] == '*') << "at " << i << ": " << got;
  EXPECT_NE(got.find("DEPLOY_TOKEN=\x1b[33m************\x1b[0m"), std::string::npos) << got;
  EXPECT_NE(got.find("-----END RSA PRIVATE KEY-----\r\ndone"), std::string::npos) << got;

  ASSERT_TRUE(WaitFor([&] { return !server_.Of("text").empty(); }));
  ASSERT_TRUE(WaitFor([&] {
    for (auto& p : server_.Of("post"))
      if (p["path"] == "/_relay/snapshot" && p["body"].get<std::string>().find("token ") != std::string::npos) return true;
    return false;
  }));
  std::string everything = got;
  for (auto& e : server_.Events()) everything += e.dump();
  for (const std::string& part :
       {secret, jwt.substr(3, 20), jwt.substr(40), key.substr(0, 20), key.substr(30), std::string("correcthorse")})
    EXPECT_EQ(everything.find(part), std::string::npos) << part;
  redact::Install(nullptr);
}

TEST_F(RelayTest, NoTtydMeansNoServerConnection) {
  RelayOptions o;
  o.reconnectDelay = std::chrono::milliseconds(20);
  std::atomic<int> attempts{0};
  RelayLink link = Link();
  link.serverHost = [&] {
    ++attempts;
    return server_.Host();
  };
  // Nothing listens on port 1; every session ends at its first step. The
  // relay goes on trying, and says it is away once for the whole outage.
  Start(1, o, "", link);
  ASSERT_TRUE(WaitFor([&] { return attempts >= 4; }));
  EXPECT_TRUE(Stop());
  const int tried = attempts;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(attempts, tried) << "a stopped relay tried again";
  EXPECT_EQ(Downs(), 1);
  EXPECT_TRUE(server_.Of("connect").empty());
  EXPECT_FALSE(ServerConnSet());
}

// A relay waiting out a long pause ends at once when stopped.
TEST_F(RelayTest, StopEndsTheWaitBetweenSessions) {
  RelayOptions o;
  o.reconnectDelay = std::chrono::milliseconds(30000);
  o.maxReconnectDelay = std::chrono::milliseconds(30000);
  Start(1, o);
  ASSERT_TRUE(WaitFor([&] { return Downs() == 1; }));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(Stop());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
}

// The metadata queue is bounded: full, the oldest waiting record goes (and
// is counted); the rest arrive in order once a server takes them.
TEST_F(RelayTest, MetadataBeyondTheBoundDropsTheOldest) {
  Ttyd ttyd(sb_, {"sh", "-c", "exec sleep 60"});
  server_.Command("REFUSE");
  RelayOptions o;
  o.reconnectDelay = std::chrono::milliseconds(50);
  o.maxReconnectDelay = std::chrono::milliseconds(100);
  Start(ttyd, o);
  const int offered = static_cast<int>(Relay::kMetadataCapacity) + 4;
  for (int i = 0; i < offered; ++i) Offer(R"({"type":"metadata","n":)" + std::to_string(i) + "}");
  uint64_t dropped = 0;
  OnLoop([&] { dropped = relay_->MetadataDropped(); });
  EXPECT_EQ(dropped, 4u);
  ASSERT_TRUE(server_.WaitCount("refused", 1));
  server_.Command("ACCEPT");
  auto metas = [&] {
    std::vector<std::string> out;
    for (auto& e : server_.Of("text"))
      if (e["data"].get<std::string>().find("\"metadata\"") != std::string::npos) out.push_back(e["data"]);
    return out;
  };
  ASSERT_TRUE(WaitFor([&] { return metas().size() >= Relay::kMetadataCapacity; }, 8000));
  std::vector<std::string> want;
  for (int i = 4; i < offered; ++i) want.push_back(R"({"type":"metadata","n":)" + std::to_string(i) + "}");
  EXPECT_EQ(metas(), want);
}

// A burst of keys from viewers: every one typed, in the order sent.
TEST_F(RelayTest, AThousandKeysInABurstArriveInOrder) {
  const std::string file = sb_.Path("typed.in");
  tmux_->Run({"respawn-window", "-k", "-t", "orvane-s1:pane2", "sh", "-c", "stty raw -echo && exec cat >> '" + file + "'"});
  ASSERT_TRUE(WaitFor([&] { return access(file.c_str(), F_OK) == 0; }));
  Ttyd ttyd(sb_, {"sh", "-c", "exec sleep 60"});
  Start(ttyd, {}, SHA256Hex("2468"));
  ASSERT_TRUE(server_.WaitCount("connect", 1));
  std::string want;
  for (int i = 0; i < 1000; ++i) {
    const std::string key = "<" + std::to_string(i) + ">";
    want += key;
    server_.Text(jsonutil::json({{"type", "input"}, {"data", key}, {"pinHash", SHA256Hex("2468")}, {"paneId", "pane2"}}).dump());
  }
  EXPECT_TRUE(WaitFor([&] { return testsupport::ReadFile(file).size() >= want.size(); }, 30000))
      << testsupport::ReadFile(file).size() << " of " << want.size() << " bytes";
  EXPECT_EQ(testsupport::ReadFile(file), want);
}

// What a hostile server sends ends the session; the relay then connects
// again and the new session works.
TEST_F(RelayTest, AHostileServerEndsTheSessionAndTheRelayConnectsAgain) {
  Ttyd ttyd(sb_, {"sh", "-c", "exec sleep 60"});
  RelayOptions o;
  o.reconnectDelay = std::chrono::milliseconds(50);
  o.maxReconnectDelay = std::chrono::milliseconds(100);
  Start(ttyd, o);
  ASSERT_TRUE(server_.WaitCount("connect", 1));
  const std::string huge = std::string("\x82\x7f\x00\x00\x01\x00\x00\x00\x00\x00", 10);  // 2^40 bytes
  struct Case {
    const char* name;
    std::string raw;
    bool end;  // then drop the connection
  } cases[] = {
      {"reserved bits", std::string("\xf2\x00", 2), false},
      {"unknown opcode", std::string("\x83\x00", 2), false},
      {"a masked frame", std::string("\x82\x81\x01\x02\x03\x04\x41", 7), false},
      {"a fragmented ping", std::string("\x09\x00", 2), false},
      {"a huge frame", huge, false},
      {"a message past the limit", std::string("\x82\x7f\x00\x00\x00\x00\x00\x20\x00\x00", 10) + std::string(4096, 'x'), false},
      {"a close mid-frame", std::string("\x82\x7e\x10\x00", 4) + "abc", true},
  };
  size_t connects = 1;
  for (const auto& c : cases) {
    server_.Command("RAW " + testing::B64(c.raw));
    if (c.end) server_.Command("END");
    ++connects;
    ASSERT_TRUE(server_.WaitCount("connect", connects, 8000)) << c.name;
    ASSERT_TRUE(WaitFor([&] { return server_.Of("close").size() == connects - 1; })) << c.name;
  }
  // The last session is a working one: a ping is answered.
  server_.Command("PING " + testing::B64("still"));
  ASSERT_TRUE(server_.WaitCount("pong", 1));
  EXPECT_EQ(server_.Of("pong")[0]["b64"], testing::B64("still"));
}

// A server that accepts the connection and never answers the upgrade: the
// session gives up after its limit and the relay tries again, and a stop
// meanwhile does not wait for it.
TEST_F(RelayTest, AServerThatNeverAnswersStallsNeitherTheSessionNorTheStop) {
  testsupport::Peer silent("raw-server.js");
  Ttyd ttyd(sb_, {"sh", "-c", "exec sleep 60"});
  SetHost("127.0.0.1:" + silent.Ready());
  RelayOptions o;
  o.connectTimeout = std::chrono::milliseconds(300);
  o.reconnectDelay = std::chrono::milliseconds(50);
  Start(ttyd, o);
  for (int i = 0; i < 2; ++i) {
    std::string line;
    for (int tries = 0; tries < 10 && !line.starts_with("REQUEST"); ++tries) line = silent.ReadLine(1000);
    ASSERT_TRUE(line.starts_with("REQUEST")) << "upgrade " << i << " never came: " << line;
  }
  EXPECT_GE(Downs(), 1);
  EXPECT_EQ(Connects(), 0);
  // Stopped with an upgrade under way (the third, or its pause).
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(Stop(std::chrono::milliseconds(5000)));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
}

// A throwaway certificate authority made with the openssl program for one
// test, and server certificates for 127.0.0.2 (which is not a local host
// to the relay, so it speaks TLS there).
class Pki {
 public:
  explicit Pki(const Sandbox& sb) : sb_(sb) {}
  // A self-signed authority; returns its certificate's path.
  std::string Authority(const std::string& name) {
    Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
         sb_.Path(name + ".key"), "-out", sb_.Path(name + ".crt"), "-days", "2", "-subj", "/CN=" + name,
         "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"});
    return sb_.Path(name + ".crt");
  }
  // A server certificate named by subjectAltName, signed by authority;
  // returns {certificate, key}.
  std::pair<std::string, std::string> Server(const std::string& name, const std::string& authority,
                                             const std::string& altName) {
    const std::string key = sb_.Path(name + ".key"), csr = sb_.Path(name + ".csr"), crt = sb_.Path(name + ".crt");
    Run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", key,
         "-out", csr, "-subj", "/CN=" + name});
    const std::string ext = sb_.WriteFile(name + ".ext", "subjectAltName=" + altName + "\n");
    Run({"openssl", "x509", "-req", "-in", csr, "-CA", sb_.Path(authority + ".crt"), "-CAkey",
         sb_.Path(authority + ".key"), "-CAcreateserial", "-out", crt, "-days", "2", "-extfile", ext});
    return {crt, key};
  }

 private:
  void Run(const std::vector<std::string>& argv) {
    auto r = proc::Run({.argv = argv});
    if (!r || !r->Ok()) throw std::runtime_error("cannot run openssl (" + argv[1] + "): " + (r ? r->err : r.error().message));
  }
  const Sandbox& sb_;
};

TEST_F(RelayTest, TLSIsCheckedAgainstTheTrustStoreAndTheServersAddress) {
  Pki pki(sb_);
  const std::string trusted = pki.Authority("trusted-ca");
  pki.Authority("unknown-ca");
  struct Case {
    const char* name;
    std::pair<std::string, std::string> cert;
    bool accepted;
  } cases[] = {
      {"signed by the trusted authority for 127.0.0.2", pki.Server("good", "trusted-ca", "IP:127.0.0.2"), true},
      {"for another address", pki.Server("other", "trusted-ca", "IP:127.0.0.3,DNS:other.example"), false},
      {"from an unknown authority", pki.Server("stranger", "unknown-ca", "IP:127.0.0.2"), false},
  };
  testsupport::SetEnv("SSL_CERT_FILE", trusted);
  Ttyd ttyd(sb_, {"sh", "-c", "printf tls-output-marker; exec sleep 60"});
  RelayOptions o;
  o.reconnectDelay = std::chrono::milliseconds(50);
  for (const auto& c : cases) {
    FakeServer tls({"--listen", "127.0.0.2", "--tls", c.cert.first, c.cert.second});
    const std::string host = "127.0.0.2:" + tls.Port();
    SetHost(host);
    const int connects = Connects(), downs = Downs();
    Start(ttyd, o);
    if (c.accepted) {
      ASSERT_TRUE(tls.WaitCount("connect", 1)) << c.name;
      EXPECT_EQ(tls.Of("connect")[0]["url"], "/api/lives/broadcast/ws?streamId=s1&paneId=main") << c.name;
      EXPECT_TRUE(WaitFor([&] {
        std::string got;
        for (auto& b : tls.Binaries()) got += b;
        return got.find("tls-output-marker") != std::string::npos;
      })) << c.name;
      EXPECT_TRUE(WaitFor([&] { return Connects() == connects + 1 && ConnHost() == host; })) << c.name;
    } else {
      ASSERT_TRUE(tls.WaitCount("tlsError", 1)) << c.name;
      ASSERT_TRUE(WaitFor([&] { return Downs() > downs; })) << c.name;
      EXPECT_EQ(Connects(), connects) << c.name;
      EXPECT_TRUE(tls.Of("connect").empty()) << c.name;
      EXPECT_TRUE(tls.Of("text").empty() && tls.Of("binary").empty() && tls.Of("post").empty()) << c.name;
    }
    OnLoop([&] { relay_.reset(); });
  }
  testsupport::SetEnv("SSL_CERT_FILE", std::nullopt);
}

}  // namespace
}  // namespace orvane::broadcast
