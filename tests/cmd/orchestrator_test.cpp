// The orchestrator end to end: the real executable on a pseudo-terminal of
// its own, against a private tmux server, the way an owner runs it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>

#include "config/config.h"
#include "httpc/httpc.h"
#include "internal/broadcast/fake_server.h"
#include "internal/control/control.h"
#include "internal/session/session.h"
#include "internal/stream/fake_claude.h"
#include "internal/util/util.h"
#include "jsonutil/jsonutil.h"
#include "proc/proc.h"
#include "support/base64.h"
#include "support/peer.h"
#include "support/pty.h"
#include "support/sandbox.h"

namespace orvane::cmd {
namespace {

class Orchestrator : public testing::Test {
 protected:
  void SetUp() override {
    sb_.WriteFile("work/.mcp.json", R"({"mcpServers":{"orvane":{"command":"x"},"other":{"command":"y"}}})");
    // The chat task must not reach out to a real server.
    testsupport::SetEnv("DEDEZUDU_SERVER", "127.0.0.1:9");
  }
  void TearDown() override {
    testsupport::SetEnv("DEDEZUDU_SERVER", std::nullopt);
    testsupport::SetEnv("ORVANE_RECONNECT_MAX_MS", std::nullopt);
  }

  std::vector<std::string> Env(const std::string& termProgram = "", const std::string& path = "") {
    std::vector<std::string> env = util::FilterEnv(util::FilterEnv(config::Current()->environ, "TERM"), "TMUX");
    env = util::FilterEnv(util::FilterEnv(env, "ORVANE_DEBUG"), "TERM_PROGRAM");
    env.push_back("TERM=xterm-256color");
    if (!termProgram.empty()) env.push_back("TERM_PROGRAM=" + termProgram);
    if (!path.empty()) {
      env = util::FilterEnv(env, "PATH");
      env.push_back("PATH=" + path);
    }
    return env;
  }
  std::unique_ptr<testsupport::PtyProcess> Start(const std::string& termProgram = "", const std::string& path = "") {
    auto p = std::make_unique<testsupport::PtyProcess>(std::vector<std::string>{testsupport::OrvaneBinary()},
                                                       Env(termProgram, path), 120, 40, sb_.Path("work"));
    EXPECT_TRUE(testsupport::WaitFor(
        [&] { return tmux_.Run({"list-clients", "-F", "#{client_session}"}, false) == "orvane-lobby\n"; }, 10000))
        << p->Output();
    return p;
  }
  std::string Option(const char* name) {
    return tmux_.Run({"show-options", "-t", "orvane-lobby", "-v", name});
  }
  std::string Socket() { return sb_.OrvaneHome() + "/control.sock"; }
  // A request to the running orchestrator's control socket.
  httpc::Response Post(const std::string& pathAndQuery, const std::string& body = "") {
    httpc::Request req;
    req.method = "POST";
    req.url = "http://localhost" + pathAndQuery;
    req.unix_socket = Socket();
    req.body = body;
    req.timeout = std::chrono::seconds(10);
    auto r = httpc::Do(req);
    EXPECT_TRUE(r.has_value()) << pathAndQuery << ": " << (r ? "" : r.error().message);
    return r ? *r : httpc::Response{};
  }
  std::string Get(const std::string& path) {
    auto body = control::ControlHTTPRequest(Socket(), "GET", path);
    return body ? *body : "";
  }
  std::string Phase() {
    auto j = jsonutil::Parse(Get("/status"));
    return j ? jsonutil::String(*j, "phase") : "";
  }
  // The pane relays (by pane id) and chat connections a server accepted.
  static std::vector<std::string> RelayPanes(broadcast::testing::FakeServer& s) {
    std::vector<std::string> panes;
    for (const auto& e : s.Of("connect")) {
      const std::string url = e.value("url", "");
      if (url.rfind("/api/lives/broadcast/ws", 0) == 0) panes.push_back(url.substr(url.find("paneId=") + 7));
    }
    std::sort(panes.begin(), panes.end());
    return panes;
  }
  static size_t ChatConnections(broadcast::testing::FakeServer& s) {
    size_t n = 0;
    for (const auto& e : s.Of("connect")) n += e.value("url", "") == "/api/lives/chat/ws";
    return n;
  }
  // The panes /status lists under key ("reconnecting", "failed"), sorted.
  std::vector<std::string> StatusPanes(const char* key) {
    std::vector<std::string> ids;
    auto j = jsonutil::Parse(Get("/status"));
    if (!j || !j->contains(key) || !(*j)[key].is_array()) return {"?"};
    for (const auto& id : (*j)[key]) ids.push_back(id.is_string() ? id.get<std::string>() : "?");
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  std::vector<std::string> Reconnecting() { return StatusPanes("reconnecting"); }
  // The active-pane messages a server got, in order (pane ids).
  static std::vector<std::string> ActivePaneMessages(broadcast::testing::FakeServer& s) {
    std::vector<std::string> out;
    for (const auto& e : s.Of("text")) {
      auto j = jsonutil::Parse(e.value("data", ""));
      if (j && j->is_object() && jsonutil::String(*j, "type") == "active_pane") out.push_back(jsonutil::String(*j, "paneId"));
    }
    return out;
  }
  static size_t Refused(broadcast::testing::FakeServer& s, const std::string& prefix) {
    size_t n = 0;
    for (const auto& e : s.Of("refused")) n += e.value("url", "").rfind(prefix, 0) == 0;
    return n;
  }
  std::string ActivePane() {
    auto j = jsonutil::Parse(Get("/panes"));
    if (j && j->is_array())
      for (const auto& p : *j)
        if (jsonutil::Bool(p, "active")) return jsonutil::String(p, "paneId");
    return "";
  }
  // Starts a broadcast and waits until it is live.
  void GoLive() {
    EXPECT_EQ(Post("/start-stream", R"({"shareProjectInfo":false})").status, 200);
    ASSERT_TRUE(testsupport::WaitFor([&] { return Phase() == "live"; }, 30000)) << Get("/status");
  }
  // Ends the broadcast and waits for the orchestrator to exit.
  void StopAndWait(testsupport::PtyProcess& orvane) {
    EXPECT_EQ(Post("/stop-broadcast", "{}").status, 200);
    auto st = orvane.Wait(60000);
    ASSERT_TRUE(st.has_value()) << orvane.Output();
    EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << *st;
  }
  bool LobbyExists() { return tmux_.RunStatus({"has-session", "-t", "orvane-lobby"}) == 0; }
  // The key tables tmux has that are orvane's ("orvane-<pid>..."), sorted,
  // one per line.
  std::string OrvaneKeyTables() {
    std::set<std::string> tables;
    std::istringstream lines(tmux_.Run({"list-keys"}, false));
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      for (std::string w; words >> w;)
        if (w == "-T" && words >> w && w.rfind("orvane-", 0) == 0) tables.insert(w);
    }
    std::string out;
    for (const auto& t : tables) out += t + "\n";
    return out;
  }
  // A directory of links to every program on PATH but curl.
  std::string PathWithoutCurl() {
    const std::string dir = sb_.Path("no-curl");
    std::filesystem::create_directories(dir);
    std::istringstream path(config::Current()->path);
    std::error_code ec;
    for (std::string d; std::getline(path, d, ':');)
      for (const auto& e : std::filesystem::directory_iterator(d, ec))
        if (e.path().filename() != "curl")
          std::filesystem::create_symlink(e.path(), dir + "/" + e.path().filename().string(), ec);
    return dir;
  }
  // The text of every pane of the session, and whether any is in a mode (a
  // run-shell's output lands in view mode).
  std::string PanesOf(const std::string& session) {
    std::string all;
    std::istringstream ids(tmux_.Run({"list-panes", "-s", "-t", "=" + session + ":", "-F", "#{pane_id} #{pane_in_mode}"}, false));
    // A pane may close between the list and its capture (a close, the stop).
    for (std::string id, mode; ids >> id >> mode;)
      all += id + (mode == "1" ? " in a mode" : "") + ":\n" + tmux_.Run({"capture-pane", "-p", "-t", id}, false);
    return all;
  }
  // A session file for pid, written while the orchestrator runs.
  std::string SessionFile(const std::string& id, int64_t pid) {
    types::SessionFile sf;
    sf.StreamID = id;
    sf.PID = pid;
    EXPECT_TRUE(session::WriteSessionFile(sf));
    return *session::SessionFilePath(id);
  }
  void ExpectCleanedUp(const std::string& own, const std::string& other) {
    EXPECT_FALSE(util::FileExists(Socket()));
    EXPECT_TRUE(std::filesystem::is_empty(sb_.OrvaneHome() + "/keys")) << "a record of key tables is left";
    EXPECT_FALSE(LobbyExists());
    EXPECT_FALSE(util::FileExists(own));
    EXPECT_TRUE(util::FileExists(other));
    EXPECT_EQ(testsupport::ReadFile(sb_.Path("work/.mcp.json")),
              "{\n  \"mcpServers\": {\n    \"other\": {\n      \"command\": \"y\"\n    }\n  }\n}");
  }

  testsupport::Sandbox sb_;
  testsupport::Tmux tmux_{sb_};
};

TEST_F(Orchestrator, BuildsTheLobbyAndShutsDownWhenItEnds) {
  auto orvane = Start();
  EXPECT_EQ(tmux_.Run({"list-windows", "-t", "orvane-lobby", "-F", "#{window_name}"}), "info\nhelp\n");
  EXPECT_EQ(tmux_.Run({"display-message", "-p", "-t", "orvane-lobby", "#{window_name}"}), "info\n");
  EXPECT_EQ(Option("window-size"), "largest\n");
  EXPECT_EQ(Option("status"), "on\n");
  EXPECT_EQ(Option("status-style"), "bg=#FF6B00,fg=#000000,bold\n");
  EXPECT_EQ(Option("status-left"), " TOLVERN LIVE \n");
  EXPECT_EQ(Option("status-right"), " Ctrl-b d → quit orvane \n");
  EXPECT_EQ(Option("status-justify"), "centre\n");
  const std::string table = "orvane-" + std::to_string(orvane->Pid());
  EXPECT_EQ(Option("key-table"), table + "\n");
  EXPECT_EQ(OrvaneKeyTables(), table + "\n");
  std::string f10 = tmux_.Run({"list-keys", "-T", table, "F10"});
  EXPECT_NE(f10.find(Socket()), std::string::npos) << f10;
  EXPECT_TRUE(util::FileExists(Socket()));
  EXPECT_TRUE(testsupport::WaitFor([&] { return tmux_.Capture("orvane-lobby:info").find("Start Streaming") !=
                                                std::string::npos; }))
      << tmux_.Capture("orvane-lobby:info");
  EXPECT_TRUE(testsupport::WaitFor(
      [&] { return tmux_.Capture("orvane-lobby:help").find("ORVANE_DEBUG") != std::string::npos; }))
      << tmux_.Capture("orvane-lobby:help");

  std::string own = SessionFile("own1", orvane->Pid());
  std::string other = SessionFile("other1", getpid());
  // Killing the lobby ends the attach as a detach would.
  tmux_.Run({"kill-session", "-t", "orvane-lobby"});
  auto st = orvane->Wait(10000);
  ASSERT_TRUE(st.has_value()) << orvane->Output();
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << *st;
  ExpectCleanedUp(own, other);
  EXPECT_EQ(OrvaneKeyTables(), "");
}

// The owner's terminal program reaches the screens' command lines and the
// lobby's environment literally, quotes and all.
TEST_F(Orchestrator, PassesTermProgramToTheScreens) {
  const std::string tp = "it's \"my\" $TERM";
  auto orvane = Start(tp);
  EXPECT_EQ(tmux_.Run({"show-environment", "-t", "orvane-lobby", "TERM_PROGRAM"}), "TERM_PROGRAM=" + tp + "\n");
#if defined(__linux__)
  // The help screen runs with the value in its environment, as the screens'
  // own program beside orvane.
  std::string panePid = tmux_.Run({"display-message", "-p", "-t", "orvane-lobby:help", "#{pane_pid}"});
  EXPECT_TRUE(testsupport::WaitFor([&] {
    std::string pid = panePid.substr(0, panePid.find('\n'));
    std::string pids = pid + " " + testsupport::ReadFile("/proc/" + pid + "/task/" + pid + "/children");
    std::istringstream in(pids);
    for (std::string p; in >> p;) {
      std::string env = testsupport::ReadFile("/proc/" + p + "/environ");
      if (env.find(std::string("TERM_PROGRAM=") + tp + '\0') != std::string::npos &&
          testsupport::ReadFile("/proc/" + p + "/cmdline").find(std::string("/orvane-fkeybar\0--help-screen", 29)) !=
              std::string::npos)
        return true;
    }
    return false;
  }));
#endif
  EXPECT_TRUE(testsupport::WaitFor([&] { return tmux_.Capture("orvane-lobby:info").find("Start Streaming") !=
                                                std::string::npos; }));
  tmux_.Run({"kill-session", "-t", "orvane-lobby"});
  auto st = orvane->Wait(10000);
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << *st;
}

// The chat task joins the server's chat and hands the viewer count to the
// state machine, which the control socket then reports.
TEST_F(Orchestrator, ChatViewerCountReachesTheStatus) {
  testsupport::Peer server("fake-broadcast.js");
  testsupport::SetEnv("DEDEZUDU_SERVER", ("127.0.0.1:" + server.Ready()).c_str());
  auto orvane = Start();
  std::string line;
  do line = server.ReadLine(8000);
  while (!line.empty() && line.find(R"("ev":"text")") == std::string::npos);
  EXPECT_NE(line.find(R"(\"type\":\"join\",\"username\":\"Broadcaster\",\"streamId\":\"default\")"),
            std::string::npos)
      << line;
  server.WriteLine("TEXT eyJ0eXBlIjoidmlld2VycyIsImNvdW50IjozfQ==");
  EXPECT_TRUE(testsupport::WaitFor([&] {
    auto body = control::ControlHTTPRequest(Socket(), "GET", "/status");
    return body && body->find(R"("viewers":3)") != std::string::npos;
  }));
  kill(orvane->Pid(), SIGTERM);
  EXPECT_TRUE(orvane->Wait(10000).has_value());
}

TEST_F(Orchestrator, SIGTERMCleansUpAndExitsZero) {
  auto orvane = Start();
  std::string own = SessionFile("own2", orvane->Pid());
  std::string other = SessionFile("other2", getpid());
  ASSERT_TRUE(util::FileExists(Socket()));
  kill(orvane->Pid(), SIGTERM);
  auto st = orvane->Wait(10000);
  ASSERT_TRUE(st.has_value()) << orvane->Output();
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << *st;
  ExpectCleanedUp(own, other);
}

// Inside tmux the orchestrator moves the owner's client to the lobby instead
// of attaching a second client, and notices when the lobby is gone.
TEST_F(Orchestrator, InsideTmuxSwitchesTheClient) {
  tmux_.Run({"new-session", "-d", "-s", "outer", "-x", "120", "-y", "40", "-c", sb_.Path("work"), "sleep 600"});
  std::vector<std::string> env = Env();
  auto client = std::make_unique<testsupport::PtyProcess>(std::vector<std::string>{"tmux", "attach", "-t", "outer"},
                                                          env, 120, 40);
  ASSERT_TRUE(testsupport::WaitFor(
      [&] { return tmux_.Run({"list-clients", "-F", "#{client_session}"}, false) == "outer\n"; }));
  tmux_.Run({"new-window", "-t", "outer", "-n", "orv", "-c", sb_.Path("work"), testsupport::OrvaneBinary()});
  ASSERT_TRUE(testsupport::WaitFor(
      [&] { return tmux_.Run({"list-clients", "-F", "#{client_session}"}, false) == "orvane-lobby\n"; }, 10000))
      << tmux_.Run({"list-clients", "-F", "#{client_session}"}, false);
  EXPECT_EQ(tmux_.Run({"list-clients"}).find('\n'), tmux_.Run({"list-clients"}).size() - 1) << "one client only";
  ASSERT_TRUE(util::FileExists(Socket()));
  tmux_.Run({"kill-session", "-t", "orvane-lobby"});
  // The orchestrator polls once a second, then shuts down and its window closes.
  EXPECT_TRUE(testsupport::WaitFor(
      [&] { return tmux_.Run({"list-windows", "-t", "outer", "-F", "#{window_name}"}, false).find("orv") == std::string::npos; },
      10000))
      << tmux_.Run({"list-windows", "-t", "outer", "-F", "#{window_name}"}, false);
  EXPECT_FALSE(util::FileExists(Socket()));
}

// A live broadcast with three panes: a second start is refused and changes
// nothing, and a server change moves every pane's relay and the chat.
TEST_F(Orchestrator, SecondStartIsRefusedAndAServerChangeMovesEveryRelayAndTheChat) {
  broadcast::testing::FakeServer oldServer, newServer;
  testsupport::SetEnv("DEDEZUDU_SERVER", oldServer.Host().c_str());
  auto orvane = Start();
  auto first = Post("/start-stream", R"({"shareProjectInfo":false})");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.Header("Content-Type"), "application/json");
  ASSERT_TRUE(testsupport::WaitFor([&] { return Phase() == "live"; }, 30000)) << Get("/status");

  auto second = Post("/start-stream", "{}");
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.Header("Content-Type"), "application/json");
  EXPECT_EQ(second.body, R"({"error":"a stream is already live"})");

  Post("/fkey?key=f2");
  Post("/fkey?key=f2");
  ASSERT_TRUE(testsupport::WaitFor([&] { return RelayPanes(oldServer).size() == 3; }, 30000)) << Get("/panes");
  EXPECT_EQ(RelayPanes(oldServer), (std::vector<std::string>{"main", "pane2", "pane3"}));
  const std::string threePanes = R"([{"paneId":"main","name":"Main","active":false},)"
                                 R"({"paneId":"pane2","name":"Pane 2","active":false},)"
                                 R"({"paneId":"pane3","name":"Pane 3","active":true}])";
  EXPECT_TRUE(testsupport::WaitFor([&] { return Get("/panes") == threePanes; })) << Get("/panes");
  ASSERT_TRUE(testsupport::WaitFor([&] { return ChatConnections(oldServer) >= 1; }, 10000));

  auto moved = Post("/change-server?host=" + newServer.Host());
  EXPECT_EQ(moved.status, 200);
  EXPECT_TRUE(testsupport::WaitFor(
      [&] { return RelayPanes(newServer).size() == 3 && ChatConnections(newServer) == 1; }, 20000))
      << RelayPanes(newServer).size() << " relays, " << ChatConnections(newServer) << " chats";
  EXPECT_EQ(RelayPanes(newServer), (std::vector<std::string>{"main", "pane2", "pane3"}));

  // The owner ends the broadcast; its end goes to the new server.
  EXPECT_EQ(Post("/stop-broadcast", "{}").status, 200);
  EXPECT_EQ(Phase(), "stopping");
  auto st = orvane->Wait(60000);
  ASSERT_TRUE(st.has_value()) << orvane->Output();
  bool ended = false;
  for (const auto& e : newServer.Of("post"))
    ended = ended || e.value("body", "").find(R"("event":"end")") != std::string::npos;
  EXPECT_TRUE(ended);
}

// The owner detaches from the lobby while a slow server still holds the
// start: the start finishes, then its stream ends as any other (end event
// sent), and nothing of it is left running.
TEST_F(Orchestrator, DetachDuringASlowStartStopsThatStream) {
  broadcast::testing::FakeServer server({"--delay", "/api/lives/session-event", "3000"});
  testsupport::SetEnv("DEDEZUDU_SERVER", server.Host().c_str());
  auto orvane = Start();
  EXPECT_EQ(Post("/start-stream", "{}").status, 200);
  // The registration is under way (and held by the server) when the owner leaves.
  ASSERT_TRUE(testsupport::WaitFor([&] { return !server.Of("post").empty(); }, 10000));
  ASSERT_EQ(Phase(), "starting");
  tmux_.Run({"detach-client", "-s", "=orvane-lobby:"});

  auto st = orvane->Wait(60000);
  ASSERT_TRUE(st.has_value()) << orvane->Output();
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << *st;
  std::vector<std::string> events;
  std::string streamId;
  for (const auto& e : server.Of("post")) {
    if (e.value("path", "") != "/api/lives/session-event") continue;
    auto body = jsonutil::Parse(e.value("body", ""));
    if (!body) continue;
    events.push_back(jsonutil::String(*body, "event"));
    streamId = jsonutil::String(*body, "streamId");
  }
  EXPECT_EQ(events, (std::vector<std::string>{"start", "end"}));
  ASSERT_FALSE(streamId.empty());
  EXPECT_EQ(tmux_.Run({"list-sessions", "-F", "#{session_name}"}, false), "") << "no tmux session is left";
  // No terminal server of the stream is left either.
  std::error_code ec;
  for (const auto& d : std::filesystem::directory_iterator("/proc", ec)) {
    std::string cmdline = testsupport::ReadFile(d.path().string() + "/cmdline");
    EXPECT_EQ(cmdline.find("orvane-" + streamId + "-ttyd"), std::string::npos) << cmdline;
  }
}

// The server goes away and comes back on the same address twenty times
// during a broadcast of three panes. Each time every pane's relay is shown
// reconnecting, then comes back; the active-pane messages (made while the
// server is away, and while it is there) reach the servers in order, none
// lost and none twice.
TEST_F(Orchestrator, TwentyServerRestartsEveryRelayComesBackNoMetadataLostOrRepeated) {
  using broadcast::testing::FakeServer;
  testsupport::SetEnv("ORVANE_RECONNECT_MAX_MS", "200");
  auto server = std::make_unique<FakeServer>();
  const std::string host = server->Host();
  const std::string port = host.substr(host.rfind(':') + 1);
  testsupport::SetEnv("DEDEZUDU_SERVER", host.c_str());
  auto orvane = Start();
  GoLive();
  const std::vector<std::string> all{"main", "pane2", "pane3"};
  Post("/fkey?key=f2");
  ASSERT_TRUE(testsupport::WaitFor([&] { return ActivePane() == "pane2"; }, 30000)) << Get("/panes");
  Post("/fkey?key=f2");
  ASSERT_TRUE(testsupport::WaitFor([&] { return ActivePane() == "pane3"; }, 30000)) << Get("/panes");
  ASSERT_TRUE(testsupport::WaitFor([&] { return RelayPanes(*server) == all; }, 30000));
  const std::string session = "orvane-" + jsonutil::String(*jsonutil::Parse(Get("/status")), "streamId");

  std::vector<std::string> want{"pane2", "pane3"}, got;
  int idx = 2;  // the active pane's place
  int presses = 0;
  // Moves left twice, then right twice, so every press changes the pane; waits
  // until tmux shows it, so the next press starts from there.
  auto press = [&] {
    const bool left = (presses++ / 2) % 2 == 0;
    idx += left ? -1 : 1;
    want.push_back(all[static_cast<size_t>(idx)]);
    Post(std::string("/fkey?key=") + (left ? "f3" : "f4"));
    return testsupport::WaitFor([&] {
      return ActivePane() == want.back() &&
             tmux_.Run({"display-message", "-p", "-t", session, "#{window_name}"}, false) == want.back() + "\n";
    }, 10000);
  };
  for (int round = 0; round < 20; ++round) {
    ASSERT_TRUE(testsupport::WaitFor([&] { return ActivePaneMessages(*server).size() + got.size() == want.size(); }))
        << "round " << round;
    auto seen = ActivePaneMessages(*server);
    got.insert(got.end(), seen.begin(), seen.end());
    server.reset();  // killed: every connection drops at once
    ASSERT_TRUE(testsupport::WaitFor([&] { return Reconnecting() == all; }, 10000))
        << "round " << round << ": " << Get("/status");
    ASSERT_TRUE(press()) << "round " << round << ": " << Get("/panes");
    server = std::make_unique<FakeServer>(std::vector<std::string>{"--port", port});
    ASSERT_TRUE(testsupport::WaitFor([&] { return RelayPanes(*server) == all; }, 10000))
        << "round " << round << ": " << RelayPanes(*server).size() << " relays back";
    ASSERT_TRUE(testsupport::WaitFor([&] { return Reconnecting().empty(); }, 10000))
        << "round " << round << ": " << Get("/status");
    if (round % 2 == 1) {
      ASSERT_TRUE(press()) << "round " << round;
    }
  }
  ASSERT_TRUE(testsupport::WaitFor([&] { return ActivePaneMessages(*server).size() + got.size() == want.size(); }));
  auto seen = ActivePaneMessages(*server);
  got.insert(got.end(), seen.begin(), seen.end());
  EXPECT_EQ(got, want);
  EXPECT_EQ(jsonutil::Int(*jsonutil::Parse(Get("/status")), "metadataDropped"), 0);
  StopAndWait(*orvane);
}

// The server refuses every connection for longer than a fixed budget of
// attempts would have lasted (120 relay sessions, 60 chat attempts; the
// pauses shortened for the test): the relay and the chat keep trying, the
// status shows the pane reconnecting meanwhile, and both are back once the
// server accepts again.
TEST_F(Orchestrator, LongOutageEndsWithTheBroadcastBack) {
  testsupport::SetEnv("ORVANE_RECONNECT_MAX_MS", "20");
  broadcast::testing::FakeServer server;
  testsupport::SetEnv("DEDEZUDU_SERVER", server.Host().c_str());
  auto orvane = Start();
  GoLive();
  ASSERT_TRUE(testsupport::WaitFor([&] { return RelayPanes(server).size() == 1 && ChatConnections(server) == 1; }, 20000));
  EXPECT_EQ(Reconnecting(), std::vector<std::string>{});

  server.Command("REFUSE");
  server.Command("ENDALL");
  ASSERT_TRUE(testsupport::WaitFor([&] { return Reconnecting() == std::vector<std::string>{"main"}; }, 10000))
      << Get("/status");
  EXPECT_TRUE(testsupport::WaitFor(
      [&] { return Refused(server, "/api/lives/broadcast/ws") > 120 && Refused(server, "/api/lives/chat/ws") > 60; },
      90000))
      << Refused(server, "/api/lives/broadcast/ws") << " relay and " << Refused(server, "/api/lives/chat/ws")
      << " chat attempts refused";
  EXPECT_EQ(Phase(), "live");
  EXPECT_EQ(Reconnecting(), std::vector<std::string>{"main"});

  server.Command("ACCEPT");
  EXPECT_TRUE(testsupport::WaitFor([&] { return RelayPanes(server).size() == 2 && ChatConnections(server) == 2; }, 10000))
      << RelayPanes(server).size() << " relay and " << ChatConnections(server) << " chat connections";
  EXPECT_TRUE(testsupport::WaitFor([&] { return Reconnecting().empty(); })) << Get("/status");
  StopAndWait(*orvane);
}

// The owner moves between agent panes with tmux's own select-window, not an
// F-key: the status follows within the wait's bound and the server hears of
// it; F6 then restarts that pane's agent and F5 closes that pane alone; F5
// in main closes nothing.
TEST_F(Orchestrator, TheKeysActOnThePaneTheOwnerMovedToWithTmux) {
  broadcast::testing::FakeServer server;
  testsupport::SetEnv("DEDEZUDU_SERVER", server.Host().c_str());
  const std::string out = sb_.Path("claude-out");
  std::filesystem::create_directories(out);
  const std::string bin = std::filesystem::path(stream::testing::WriteFakeClaude(sb_, "bin", out)).parent_path();
  const std::string path = config::Current()->path;
  stream::testing::EnvGuard env;
  env.Set("PATH", bin + ":" + path);
  auto orvane = Start();
  GoLive();
  const std::string session = "orvane-" + jsonutil::String(*jsonutil::Parse(Get("/status")), "streamId");
  auto windows = [&] {
    std::string all = tmux_.Run({"list-windows", "-t", "=" + session + ":", "-F", "#{window_name}"}, false), agents;
    std::istringstream lines(all);
    std::vector<std::string> names;
    for (std::string w; std::getline(lines, w);)
      if (w == "main" || w.starts_with("pane")) names.push_back(w);
    std::sort(names.begin(), names.end());  // a new window takes the lowest free index
    for (const auto& w : names) agents += (agents.empty() ? "" : " ") + w;
    return agents;
  };
  // What the fake claude of a window was last started with.
  auto argv = [&](const std::string& window) {
    const std::string id = tmux_.Run({"display-message", "-p", "-t", "=" + session + ":=" + window + ".0", "#{pane_id}"}, false);
    auto a = stream::testing::ReadArgv(out + "/argv-" + id.substr(1, id.size() - 2));
    std::string joined;
    for (const auto& s : a.value_or(std::vector<std::string>{"<none>"})) joined += s + " ";
    return joined;
  };
  Post("/fkey?key=f2");
  ASSERT_TRUE(testsupport::WaitFor([&] { return ActivePane() == "pane2"; }, 30000)) << Get("/panes");
  Post("/fkey?key=f2");
  ASSERT_TRUE(testsupport::WaitFor([&] { return ActivePane() == "pane3"; }, 30000)) << Get("/panes");
  ASSERT_EQ(windows(), "main pane2 pane3");
  ASSERT_TRUE(testsupport::WaitFor([&] { return argv("pane3").find("--session-id") != std::string::npos; }));

  tmux_.Run({"select-window", "-t", "=" + session + ":=pane2"});
  EXPECT_TRUE(testsupport::WaitFor([&] {
    auto sent = ActivePaneMessages(server);
    return ActivePane() == "pane2" && !sent.empty() && sent.back() == "pane2";
  })) << Get("/panes");

  const std::string mainBefore = argv("main"), pane3Before = argv("pane3");
  std::string pane2Conversation;
  if (auto sf = session::ReadSessionFile(*session::SessionFilePath(session.substr(7))))
    for (const auto& p : sf->Panes)
      if (p.PaneId == "pane2") pane2Conversation = p.ClaudeSessionID;
  ASSERT_FALSE(pane2Conversation.empty());
  // Claude Code keeps a conversation once it has begun: one to resume.
  sb_.WriteFile(sb_.Home() + "/.claude/projects/-work/" + pane2Conversation + ".jsonl", "{}\n");
  Post("/fkey?key=f6");
  EXPECT_TRUE(testsupport::WaitFor([&] {
    return argv("pane2").find("--resume " + pane2Conversation + " ") != std::string::npos;
  }, 10000)) << argv("pane2");
  EXPECT_EQ(argv("main"), mainBefore);
  EXPECT_EQ(argv("pane3"), pane3Before);

  Post("/fkey?key=f5");
  EXPECT_TRUE(testsupport::WaitFor([&] { return windows() == "main pane3"; }, 10000)) << windows();
  EXPECT_TRUE(testsupport::WaitFor([&] { return ActivePane() == "main"; })) << Get("/panes");
  EXPECT_EQ(argv("main"), mainBefore);

  // In main (where the close left the owner) F5 closes nothing; the F2 after
  // it is handled after it.
  Post("/fkey?key=f5");
  Post("/fkey?key=f2");
  EXPECT_TRUE(testsupport::WaitFor([&] { return windows() == "main pane3 pane4"; }, 30000)) << windows();
  StopAndWait(*orvane);
}

// The terminal server of pane 2, a child of the orchestrator, killed: that
// pane is shown off the air (in the status and on the bar), the process is
// reaped at once, and the main pane's broadcast goes on untouched.
TEST_F(Orchestrator, AKilledTerminalServerFailsItsPaneAloneAndLeavesNoZombie) {
  broadcast::testing::FakeServer server;
  testsupport::SetEnv("DEDEZUDU_SERVER", server.Host().c_str());
  auto orvane = Start();
  GoLive();
  Post("/fkey?key=f2");
  // The chat connects on its own schedule: counted before the kill, it cannot
  // pass for a reconnection after it.
  ASSERT_TRUE(testsupport::WaitFor([&] {
    return RelayPanes(server) == std::vector<std::string>{"main", "pane2"} && ChatConnections(server) == 1;
  }, 30000));
  const std::string session = "orvane-" + jsonutil::String(*jsonutil::Parse(Get("/status")), "streamId");

  // The orchestrator's child whose command line serves pane 2's group session.
  pid_t ttyd = -1;
  std::error_code ec;
  for (const auto& d : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string stat = testsupport::ReadFile(d.path().string() + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid != orvane->Pid()) continue;
    const std::string cmdline = testsupport::ReadFile(d.path().string() + "/cmdline");
    if (cmdline.find("ttyd") != std::string::npos && cmdline.find(session + "-ttyd-pane2") != std::string::npos)
      ttyd = std::stoi(d.path().filename().string());
  }
  ASSERT_GT(ttyd, 0);
  const size_t connects = server.Of("connect").size();
  ASSERT_EQ(kill(ttyd, SIGKILL), 0);

  EXPECT_TRUE(testsupport::WaitFor([&] { return StatusPanes("failed") == std::vector<std::string>{"pane2"}; }))
      << Get("/status");
  EXPECT_TRUE(testsupport::WaitFor([&] { return !util::FileExists("/proc/" + std::to_string(ttyd)); }))
      << "not reaped: " << testsupport::ReadFile("/proc/" + std::to_string(ttyd) + "/stat");
  // The bar under the main pane says which pane is off the air.
  EXPECT_TRUE(testsupport::WaitFor([&] {
    std::string all, id;
    std::istringstream ids(tmux_.Run({"list-panes", "-t", session + ":main", "-F", "#{pane_id}"}, false));
    while (std::getline(ids, id)) all += tmux_.Capture(id);
    return all.find("off the air: Pane 2") != std::string::npos;
  }, 10000));
  // Nothing else moved: no relay connected again, none is away, still live.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(server.Of("connect").size(), connects);
  EXPECT_EQ(Reconnecting(), std::vector<std::string>{});
  EXPECT_EQ(Phase(), "live");
  StopAndWait(*orvane);
}

// The server reports wrong join codes on the chat, and the owner gives the
// stream a new code with n in the info window: a request the server answers
// badly changes nothing and says why; a whole answer's code is shown, set in
// the stream's session, and from then on the relay (in the same session,
// not reconnected) types keys that carry its hash and refuses the old code's.
TEST_F(Orchestrator, WrongJoinCodesAreShownAndANewCodeTakesOverTheKeyboard) {
  broadcast::testing::FakeServer server({"--reply", "/api/lives/session-event",
                                         R"({"ok":true,"pin":"111111","env":{"ORVANE_KEYBOARD_PIN":"111111"}})"});
  testsupport::SetEnv("DEDEZUDU_SERVER", server.Host().c_str());
  const std::string out = sb_.Path("claude-out");
  std::filesystem::create_directories(out);
  const std::string bin = std::filesystem::path(stream::testing::WriteFakeClaude(sb_, "bin", out)).parent_path();
  stream::testing::EnvGuard env;
  env.Set("PATH", bin + ":" + config::Current()->path);
  auto orvane = Start();
  GoLive();
  const std::string id = jsonutil::String(*jsonutil::Parse(Get("/status")), "streamId");
  const std::string session = "orvane-" + id;
  auto status = [&] { return jsonutil::Parse(Get("/status")).value_or(jsonutil::json::object()); };
  auto info = [&] { return tmux_.Capture(session + ":info"); };
  auto shown = [&](const std::string& text) {
    return testsupport::WaitFor([&] { return info().find(text) != std::string::npos; }, 10000);
  };
  ASSERT_EQ(jsonutil::String(status(), "pinCode"), "111111");
  ASSERT_TRUE(testsupport::WaitFor([&] { return ChatConnections(server) == 1 && RelayPanes(server).size() == 1; },
                                   10000));

  auto alert = [](const std::string& stream, int count) {
    return testsupport::B64(jsonutil::Compact(
        jsonutil::ordered_json{{"type", "join_code_alert"}, {"streamId", stream}, {"count", count}}));
  };
  server.Command("SEND /api/lives/chat/ws " + alert("another-stream", 999));
  server.Command("SEND /api/lives/chat/ws " + alert(id, 101));
  EXPECT_TRUE(testsupport::WaitFor([&] { return jsonutil::Int(status(), "wrongJoinCodes") == 101; })) << Get("/status");
  EXPECT_TRUE(shown("101 wrong join codes were tried")) << info();
  EXPECT_TRUE(shown("New join code")) << info();

  // The server still answers with the start's answer, which is not one for a
  // new code of this stream.
  tmux_.Run({"send-keys", "-t", session + ":info", "n"});
  EXPECT_TRUE(shown("✗ no new join code: answer is not for this stream")) << info();
  EXPECT_EQ(jsonutil::String(status(), "pinCode"), "111111");
  EXPECT_EQ(jsonutil::Int(status(), "wrongJoinCodes"), 101);
  EXPECT_EQ(tmux_.Run({"show-environment", "-t", session, "ORVANE_KEYBOARD_PIN"}), "ORVANE_KEYBOARD_PIN=111111\n");

  server.Command("REPLY /api/lives/session-event " +
                 testsupport::B64(R"({"ok":true,"streamId":")" + id +
                                  R"(","pin":"222222","env":{"ORVANE_KEYBOARD_PIN":"222222"}})"));
  ASSERT_TRUE(server.WaitCount("reply", 1));
  tmux_.Run({"send-keys", "-t", session + ":info", "n"});
  EXPECT_TRUE(testsupport::WaitFor([&] { return jsonutil::String(status(), "pinCode") == "222222"; }, 10000))
      << Get("/status");
  std::vector<std::string> asked;
  for (const auto& e : server.Of("post")) {
    auto body = jsonutil::Parse(e.value("body", ""));
    if (body && jsonutil::String(*body, "event") == "pin") {
      asked.push_back(e.value("body", ""));
      EXPECT_EQ(e.value("path", ""), "/api/lives/session-event");
      EXPECT_EQ(e.value("type", ""), "application/json");
    }
  }
  EXPECT_EQ(asked, (std::vector<std::string>(2, R"({"event":"pin","streamId":")" + id + R"("})")));
  EXPECT_FALSE(status().contains("wrongJoinCodes")) << Get("/status");
  EXPECT_FALSE(status().contains("newPinError")) << Get("/status");
  std::string spaced = "2";
  for (int i = 0; i < 5; ++i) spaced += std::string(12, ' ') + "2";
  EXPECT_TRUE(shown(spaced)) << info();
  EXPECT_EQ(info().find("wrong join codes"), std::string::npos) << info();
  EXPECT_EQ(tmux_.Run({"show-environment", "-t", session, "ORVANE_KEYBOARD_PIN"}), "ORVANE_KEYBOARD_PIN=222222\n");

  auto keys = [](const std::string& text, const std::string& pin) {
    return testsupport::B64(jsonutil::Compact(
        jsonutil::json{{"type", "input"}, {"data", text}, {"pinHash", util::SHA256Hex(pin)}}));
  };
  server.Command("SEND /api/lives/broadcast/ws " + keys("typed-with-the-old-code", "111111"));
  server.Command("SEND /api/lives/broadcast/ws " + keys("typed-with-the-new-code", "222222"));
  auto pane = [&] { return tmux_.Capture(session + ":main.0"); };
  EXPECT_TRUE(testsupport::WaitFor([&] { return pane().find("typed-with-the-new-code") != std::string::npos; }, 10000))
      << pane();
  EXPECT_EQ(pane().find("typed-with-the-old-code"), std::string::npos) << pane();
  EXPECT_EQ(RelayPanes(server), std::vector<std::string>{"main"}) << "the relay kept its session";
  StopAndWait(*orvane);
}

// A start that cannot complete (the server wants a login nobody has made)
// shows why on the lobby's info screen and puts its menu back, with the owner
// still in the lobby and the orchestrator still running.
TEST_F(Orchestrator, AStartThatCannotCompleteShowsWhyAndReturnsToTheLobby) {
  broadcast::testing::FakeServer server({"--reply", "/api/lives/auth-config", R"({"authRequired":true})"});
  testsupport::SetEnv("DEDEZUDU_SERVER", server.Host().c_str());
  auto orvane = Start();
  auto info = [&] { return tmux_.Run({"capture-pane", "-p", "-J", "-t", "orvane-lobby:info"}, false); };
  ASSERT_TRUE(testsupport::WaitFor([&] { return info().find("Start Streaming") != std::string::npos; }, 10000))
      << info();
  tmux_.Run({"send-keys", "-t", "orvane-lobby:info", "Enter"});
  EXPECT_TRUE(testsupport::WaitFor(
      [&] {
        return info().find("✗ The broadcast did not start: authentication required — run 'orvane login' first") !=
               std::string::npos;
      },
      20000))
      << info();
  EXPECT_NE(info().find("Start Streaming"), std::string::npos) << info();
  EXPECT_EQ(info().find("Please wait"), std::string::npos) << info();
  EXPECT_EQ(Phase(), "menu");
  EXPECT_EQ(tmux_.Run({"list-clients", "-F", "#{client_session}"}), "orvane-lobby\n");
  EXPECT_FALSE(orvane->Wait(0).has_value()) << "still running";
  kill(orvane->Pid(), SIGTERM);
  EXPECT_TRUE(orvane->Wait(10000).has_value());
}

// The first run of the issue's new user, in one stream: a tmux server
// started before, from a shell with another ORVANE_HOME (and its own
// settings), and Claude Code that exits at once (as it does as root, or
// without its service). The lobby's screens still reach this orchestrator,
// the start from its menu goes live with this orvane's settings in the
// stream's session; the main pane stays with the agent's last output and a
// line with its status and the restart key; F6 starts it again, anew, since
// there is no conversation to resume.
TEST_F(Orchestrator, FromAnEarlierTmuxServerAnAgentThatExitsKeepsItsPaneAndF6StartsItAgain) {
  broadcast::testing::FakeServer server;
  testsupport::SetEnv("DEDEZUDU_SERVER", server.Host().c_str());
  tmux_.Run({"new-session", "-d", "-s", "earlier", "sleep 600"});
  tmux_.Run({"set-environment", "-g", "ORVANE_HOME", sb_.Path("elsewhere")});
  tmux_.Run({"set-environment", "-g", "ORVANE_REDACT", "0"});
  const std::string out = sb_.Path("claude-out");
  std::filesystem::create_directories(out);
  const std::string fake = stream::testing::WriteFakeClaude(sb_, "real-bin", out);
  const std::string tried = sb_.Path("claude-tried");
  const std::string claude = sb_.WriteFile("bin/claude", "#!/bin/sh\nif [ ! -e '" + tried + "' ]; then touch '" + tried +
                                                            "'; echo 'no service today'; exit 3; fi\nexec '" + fake +
                                                            "' \"$@\"\n");
  std::filesystem::permissions(claude, std::filesystem::perms::owner_all);
  stream::testing::EnvGuard env;
  env.Set("PATH", sb_.Path("bin") + ":" + config::Current()->path);
  auto orvane = Start();
  ASSERT_TRUE(testsupport::WaitFor(
      [&] { return tmux_.Capture("orvane-lobby:info").find("Start Streaming") != std::string::npos; }, 10000));
  tmux_.Run({"send-keys", "-t", "orvane-lobby:info", "Enter"});
  ASSERT_TRUE(testsupport::WaitFor([&] { return Phase() == "live"; }, 30000))
      << Get("/status") << "\n" << tmux_.Capture("orvane-lobby:info");
  const std::string session = "orvane-" + jsonutil::String(*jsonutil::Parse(Get("/status")), "streamId");
  EXPECT_EQ(tmux_.Run({"show-environment", "-t", session, "ORVANE_HOME"}), "ORVANE_HOME=" + sb_.Home() + "\n");
  EXPECT_EQ(tmux_.Run({"show-environment", "-t", session, "ORVANE_REDACT"}), "-ORVANE_REDACT\n");
  EXPECT_EQ(tmux_.Run({"show-environment", "-t", session, "DEDEZUDU_SERVER"}), "DEDEZUDU_SERVER=" + server.Host() + "\n");

  const std::string pane = session + ":main.0";
  EXPECT_TRUE(testsupport::WaitFor(
      [&] {
        return tmux_.Capture(pane).find("no service today\n\nClaude Code exited with status 3. Press F6 to restart it.") !=
               std::string::npos;
      },
      10000))
      << tmux_.Capture(pane);
  EXPECT_EQ(Phase(), "live");

  Post("/fkey?key=f6");
  EXPECT_TRUE(testsupport::WaitFor([&] { return tmux_.Capture(pane).find("FAKE CLAUDE READY") != std::string::npos; },
                                   10000))
      << tmux_.Capture(pane);
  std::string conversation;
  if (auto sf = session::ReadSessionFile(*session::SessionFilePath(session.substr(7)))) conversation = sf->ClaudeSessionID;
  ASSERT_FALSE(conversation.empty());
  const std::string id = tmux_.Run({"display-message", "-p", "-t", pane, "#{pane_id}"});
  auto argv = stream::testing::ReadArgv(out + "/argv-" + id.substr(1, id.size() - 2));
  ASSERT_TRUE(argv);
  EXPECT_NE(std::find(argv->begin(), argv->end(), "--session-id"), argv->end());
  EXPECT_NE(std::find(argv->begin(), argv->end(), conversation), argv->end());
  EXPECT_EQ(std::find(argv->begin(), argv->end(), "--resume"), argv->end());
  StopAndWait(*orvane);
}

// A second orvane of the same home while the first runs: it says so with
// the first one's process id and leaves everything of the first alone (its
// socket answers, its lobby and key tables stay), and the first then ends
// as usual.
TEST_F(Orchestrator, ASecondOrvaneRefusesAndTouchesNothing) {
  auto first = Start();
  ASSERT_TRUE(control::ControlHTTPRequest(Socket(), "GET", "/status").has_value());
  const std::string tables = OrvaneKeyTables();
  ASSERT_NE(tables, "");
  testsupport::PtyProcess second(std::vector<std::string>{testsupport::OrvaneBinary()}, Env("", ""), 120, 40,
                                 sb_.Path("work"));
  auto st = second.Wait(10000);
  ASSERT_TRUE(st.has_value()) << second.Output();
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 1) << *st;
  EXPECT_NE(second.Output().find("orvane is already running (pid " + std::to_string(first->Pid()) + ")"),
            std::string::npos)
      << second.Output();
  EXPECT_TRUE(control::ControlHTTPRequest(Socket(), "GET", "/status").has_value()) << "the first still answers";
  EXPECT_TRUE(LobbyExists());
  EXPECT_EQ(OrvaneKeyTables(), tables);
  EXPECT_EQ(Phase(), "menu");
  StopAndWait(*first);
}

// What a crashed orchestrator leaves (its control socket, nobody listening)
// and files gone bad (a session file, a transcript cursor, auth.json): the
// next orvane starts, answers on a socket of its own and goes live.
TEST_F(Orchestrator, StartsOverACrashedOnesSocketAndCorruptFiles) {
  broadcast::testing::FakeServer server;
  testsupport::SetEnv("DEDEZUDU_SERVER", server.Host().c_str());
  {
    auto crashed = Start();
    ASSERT_TRUE(util::FileExists(Socket()));
    kill(crashed->Pid(), SIGKILL);
    ASSERT_TRUE(crashed->Wait(10000).has_value());
  }
  ASSERT_TRUE(util::FileExists(Socket())) << "a crash leaves its socket behind";
  EXPECT_FALSE(control::ControlHTTPRequest(Socket(), "GET", "/status").has_value());
  sb_.WriteFile(sb_.OrvaneHome() + "/sessions/broken.json", "{\"streamId\":\"broken\",\"pid\":");
  sb_.WriteFile(sb_.OrvaneHome() + "/sessions/wrong.json", "[1,2,3]");
  sb_.WriteFile(sb_.OrvaneHome() + "/transcripts/broken/cursor", "not a number");
  sb_.WriteFile(sb_.OrvaneHome() + "/auth.json", "{\"access_token\": 7, \"expires_at\": \"soon\"");

  auto orvane = Start();
  EXPECT_EQ(Phase(), "menu");
  GoLive();
  EXPECT_TRUE(testsupport::WaitFor([&] { return RelayPanes(server).size() == 1; }, 10000));
  StopAndWait(*orvane);
}

// The owner's tmux after orvane: after a clean exit, and after a kill -9
// followed by another orvane's start and exit, no key table, binding or
// option of orvane's is left, and F2 in the owner's own session reaches its
// program.
TEST_F(Orchestrator, NothingOfItsKeysOutlivesItNotEvenAKill9) {
  tmux_.Run({"new-session", "-d", "-s", "mine", "-x", "100", "-y", "30", "cat -v"});
  auto state = [&] {
    std::string all;
    for (std::vector<std::string> show : {std::vector<std::string>{"show-options", "-g"}, {"show-options", "-gw"},
                                          {"show-options", "-s"}, {"show-hooks", "-g"}, {"list-keys"}})
      all += tmux_.Run(show);
    return all;
  };
  const std::string before = state();
  int crashedPid = 0;
  {
    auto crashed = Start();
    crashedPid = crashed->Pid();
    ASSERT_EQ(OrvaneKeyTables(), "orvane-" + std::to_string(crashedPid) + "\n");
    kill(crashedPid, SIGKILL);
    ASSERT_TRUE(crashed->Wait(10000).has_value());
  }
  EXPECT_EQ(OrvaneKeyTables(), "orvane-" + std::to_string(crashedPid) + "\n") << "a crash leaves its table";

  auto orvane = Start();
  EXPECT_EQ(OrvaneKeyTables(), "orvane-" + std::to_string(orvane->Pid()) + "\n");
  tmux_.Run({"kill-session", "-t", "orvane-lobby"});
  auto st = orvane->Wait(10000);
  ASSERT_TRUE(st.has_value()) << orvane->Output();
  EXPECT_EQ(OrvaneKeyTables(), "");
  EXPECT_EQ(tmux_.Run({"list-keys", "-T", "root"}, false).find("F2"), std::string::npos);
  EXPECT_EQ(state(), before);
  EXPECT_TRUE(std::filesystem::is_empty(sb_.OrvaneHome() + "/keys"));

  auto client = std::make_unique<testsupport::PtyProcess>(std::vector<std::string>{"tmux", "attach", "-t", "mine"},
                                                          Env(), 100, 30);
  ASSERT_TRUE(testsupport::WaitFor([&] { return tmux_.Run({"list-clients", "-F", "#{client_session}"}, false) == "mine\n"; }));
  client->Write("\x1bOQ");
  EXPECT_TRUE(testsupport::WaitFor([&] { return tmux_.Capture("mine").find("^[OQ") != std::string::npos; }))
      << tmux_.Capture("mine");
}

// A broadcast whose tmux and orvane see no curl on PATH: the owner's F-keys,
// pressed on the owner's terminal, act (a new pane, moving between panes, a
// restart, a close, the stop), and no reply lands on any pane. What viewers
// get meanwhile is the agent pane alone, at its size: of the key bar below
// it (its tabs changing as panes come and go) and the owner's status line,
// nothing reaches the server. (As the owner moves from the lobby into the
// stream's session no client of the owner's is attached for a moment, and
// tmux sizes the window by the viewers' then: the frames of that moment are
// left out.)
TEST_F(Orchestrator, TheOwnersKeysNeedNoCurlLeaveNoReplyAndViewersSeeTheAgentPaneAlone) {
  broadcast::testing::FakeServer server;
  testsupport::SetEnv("DEDEZUDU_SERVER", server.Host().c_str());
  const std::string out = sb_.Path("claude-out");
  std::filesystem::create_directories(out);
  const std::string bin = std::filesystem::path(stream::testing::WriteFakeClaude(sb_, "bin", out)).parent_path();
  const std::string noCurl = PathWithoutCurl();
  ASSERT_FALSE(util::FileExists(noCurl + "/curl"));
  ASSERT_TRUE(util::FileExists(noCurl + "/tmux"));
  auto orvane = Start("", bin + ":" + noCurl);
  GoLive();
  const std::string session = "orvane-" + jsonutil::String(*jsonutil::Parse(Get("/status")), "streamId");
  ASSERT_TRUE(testsupport::WaitFor(
      [&] { return ("\n" + tmux_.Run({"list-clients", "-F", "#{client_session}"}, false)).find("\n" + session + "\n") != std::string::npos; }, 10000))
      << "the owner follows into the stream's session";
  auto shown = [&] {
    std::string all;
    for (const auto& b : server.Binaries()) all += b;
    return all;
  };
  auto mainSize = [&] {
    return "{\"columns\":" + stream::testing::Display(tmux_, session + ":main.0", "#{pane_width}") +
           ",\"rows\":" + stream::testing::Display(tmux_, session + ":main.0", "#{pane_height}") + "}";
  };
  ASSERT_TRUE(testsupport::WaitFor([&] { return tmux_.Capture(session + ":main.1").find("Restart") != std::string::npos; }))
      << "the owner's bar: " << tmux_.Capture(session + ":main.1");
  EXPECT_TRUE(testsupport::WaitFor([&] {
    auto sizes = server.Sizes();
    return !sizes.empty() && sizes.back().value("data", "") == mainSize();
  }, 10000)) << mainSize();
  tmux_.Run({"send-keys", "-t", session + ":main.0", "-l", "--", "typed-by-the-owner"});
  ASSERT_TRUE(testsupport::WaitFor([&] { return shown().find("typed-by-the-owner") != std::string::npos; }, 10000));
  const size_t settled = shown().size();
  tmux_.Run({"set-option", "-t", "=" + session + ":", "status-right", "ONLY-THE-OWNERS"});

  auto clean = [&] {
    const std::string panes = PanesOf(session);
    return panes.find(" in a mode") == std::string::npos && panes.find("\"ok\"") == std::string::npos &&
           panes.find("returned") == std::string::npos;
  };
  // F2 (a new pane, with tabs on the bars), F3, F4, F6 (a restart), F5.
  const std::pair<const char*, std::string> presses[] = {
      {"\x1bOQ", "pane2"}, {"\x1bOR", "main"}, {"\x1bOS", "pane2"}, {"\x1b[17~", "pane2"}, {"\x1b[15~", "main"}};
  for (const auto& press : presses) {
    orvane->Write(press.first);
    EXPECT_TRUE(testsupport::WaitFor([&] { return ActivePane() == press.second; }, 30000)) << Get("/panes");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(clean()) << PanesOf(session);
  }
  EXPECT_TRUE(testsupport::WaitFor([&] { return Get("/panes").find("pane2") == std::string::npos; }, 10000))
      << "F5 closed pane2: " << Get("/panes");

  tmux_.Run({"send-keys", "-t", session + ":main.0", "-l", "--", "typed-again"});
  ASSERT_TRUE(testsupport::WaitFor([&] { return shown().find("typed-again") != std::string::npos; }, 10000));
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  const std::string seen = shown().substr(settled);
  for (const char* owners : {"Restart", "Pane 2", "Ctrl-b d", "TOLVERN LIVE", "ONLY-THE-OWNERS"})
    EXPECT_EQ(seen.find(owners), std::string::npos) << owners;
  EXPECT_EQ(server.Sizes().back().value("data", ""), mainSize());

  orvane->Write("\x1b[21~");  // F10
  EXPECT_TRUE(testsupport::WaitFor([&] { return Phase() == "stopping"; }, 10000)) << Get("/status");
  EXPECT_TRUE(clean()) << PanesOf(session);
  auto st = orvane->Wait(60000);
  ASSERT_TRUE(st.has_value()) << orvane->Output();
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << *st;
}

// Quitting from the lobby's menu ends orvane, cleaned up as any end: q (or
// Ctrl-C) there, or the menu's Quit.
TEST_F(Orchestrator, QuitInTheLobbyEndsOrvane) {
  const std::vector<std::string> quits[] = {{"q"}, {"C-c"}, {"Down", "Down", "Down", "Enter"}};
  for (const auto& keys : quits) {
    SCOPED_TRACE(keys.front());
    auto orvane = Start();
    ASSERT_TRUE(testsupport::WaitFor(
        [&] { return tmux_.Capture("orvane-lobby:info").find("Start Streaming") != std::string::npos; }));
    std::vector<std::string> send{"send-keys", "-t", "=orvane-lobby:=info"};
    send.insert(send.end(), keys.begin(), keys.end());
    tmux_.Run(send);
    auto st = orvane->Wait(10000);
    ASSERT_TRUE(st.has_value()) << orvane->Output();
    EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << *st;
    EXPECT_FALSE(LobbyExists());
    EXPECT_FALSE(util::FileExists(Socket()));
    EXPECT_EQ(OrvaneKeyTables(), "");
  }
}

// The keys of a broadcast, pressed on the owner's terminal in the lobby, do
// nothing there, visibly or not: no reply on any pane, no window closed, no
// pane started, orvane still in its menu; F9 and F1 move between help and
// info, and F9 in help goes back.
TEST_F(Orchestrator, TheLobbysKeysDoWhatTheySayAndNothingElse) {
  auto orvane = Start();
  ASSERT_TRUE(testsupport::WaitFor(
      [&] { return tmux_.Capture("orvane-lobby:info").find("Start Streaming") != std::string::npos; }));
  auto window = [&] { return tmux_.Run({"display-message", "-p", "-t", "=orvane-lobby:", "#{window_name}"}, false); };
  auto clean = [&] {
    const std::string panes = PanesOf("orvane-lobby");
    return panes.find(" in a mode") == std::string::npos && panes.find("\"ok\"") == std::string::npos &&
           panes.find("returned") == std::string::npos;
  };
  for (const char* key : {"\x1bOQ", "\x1bOR", "\x1bOS", "\x1b[15~", "\x1b[17~", "\x1b[21~", "\x1bOP"}) {
    orvane->Write(key);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(clean()) << PanesOf("orvane-lobby");
    EXPECT_EQ(window(), "info\n");
  }
  EXPECT_EQ(Phase(), "menu");
  EXPECT_EQ(tmux_.Run({"list-windows", "-t", "=orvane-lobby:", "-F", "#{window_name}"}), "info\nhelp\n");
  EXPECT_TRUE(testsupport::WaitFor([&] { return tmux_.Capture("orvane-lobby:info").find(" F9 Help") != std::string::npos; }))
      << "only the key that acts is offered: " << tmux_.Capture("orvane-lobby:info");
  EXPECT_EQ(tmux_.Capture("orvane-lobby:info").find("F10"), std::string::npos) << tmux_.Capture("orvane-lobby:info");

  orvane->Write("\x1b[20~");  // F9: help
  EXPECT_TRUE(testsupport::WaitFor([&] { return window() == "help\n"; })) << window();
  orvane->Write("q");  // the help window stays
  orvane->Write("\x1b[20~");  // F9 in help: back
  EXPECT_TRUE(testsupport::WaitFor([&] { return window() == "info\n"; })) << window();
  orvane->Write("\x1b[20~");
  EXPECT_TRUE(testsupport::WaitFor([&] { return window() == "help\n"; })) << window();
  orvane->Write("\x1bOP");  // F1: info
  EXPECT_TRUE(testsupport::WaitFor([&] { return window() == "info\n"; })) << window();
  EXPECT_TRUE(clean()) << PanesOf("orvane-lobby");
  EXPECT_EQ(tmux_.Run({"list-windows", "-t", "=orvane-lobby:", "-F", "#{window_name}"}), "info\nhelp\n");
  EXPECT_TRUE(orvane->Wait(0) == std::nullopt) << "orvane still runs";
  tmux_.Run({"send-keys", "-t", "=orvane-lobby:=info", "q"});
  auto st = orvane->Wait(10000);
  ASSERT_TRUE(st.has_value()) << orvane->Output();
}

}  // namespace
}  // namespace orvane::cmd
