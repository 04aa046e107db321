/*
 * Drives the control server over its Unix socket and checks three things: the replies to HTTP
 * requests, the messages those requests hand to the orchestrator, and the handling of the socket
 * file. The fixture starts a server before a test and cleans it up afterwards; a test publishes a
 * status, sends requests with Do, then compares the reply and the recorder's log. Tests that need
 * a different server first clean up the fixture's one, since a path with an answering server
 * refuses a second. The last test forks curl under another user to show that the peer is checked.
 */
#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "support/sandbox.h"
#include "control_fixture.h"
#include "jsonutil/jsonutil.h"

namespace orvane::control::testing {
namespace {

constexpr char kText[] = "text/plain; charset=utf-8";
constexpr char kJSON[] = "application/json";
// Looks like JSON but is served as text/plain and without a final newline, so the comparison has
// to be exact on both counts.
constexpr char kStopReply[] =
    "{\"ok\":true,\"message\":\"Session will end in 10 seconds. Final metadata and transcript "
    "will be flushed before disconnecting.\"}";

// A live stream with a distinct value in nearly every field, so that a mixed-up field shows in the
// reply. The session, tmux and host values are set too, though /status must not show them.
types::StatusView liveView() {
  types::StatusView s;
  s.StreamID = "abc123";
  s.URL = "https://dedezudu.live/lives/abc123";
  s.PinCode = "4711";
  s.Viewers = 3;
  s.Uptime = "2m5s";
  s.Phase = types::Phase::kLive;
  s.ClaudeSessionID = "sess-1";
  s.PendingImages = 2;
  s.TmuxSession = "orvane-abc123";
  s.ServerHost = "dedezudu.live";
  s.Reconnecting = {"pane2"};
  s.MetadataDropped = 4;
  s.Failed = {"pane3"};
  return s;
}

void fillStatus(types::SharedStatus& s) { s.Publish(liveView()); }

// One request with its whole expected outcome. An empty sent list is a check as well: the request
// must not reach the orchestrator.
struct Case {
  std::string method;
  std::string path;  // with the query
  std::string body;
  long status;
  std::string contentType;
  std::string reply;
  std::vector<std::string> sent;  // what the orchestrator must receive
};

TEST_F(ControlServerTest, AnswersEveryRequestOfTheTable) {
  fillStatus(status_);
  // The keys come in alphabetical order. The view leaves redact and redactions alone, so true and
  // 0 are their defaults.
  const std::string status =
      R"({"failed":["pane3"],"metadataDropped":4,"pendingImages":2,"phase":"live","pinCode":"4711","reconnecting":["pane2"],"redact":true,"redactions":0,"streamId":"abc123",)"
      R"("uptime":"2m5s","url":"https://dedezudu.live/lives/abc123","viewers":3})";
  // The stop rows show how body and query merge. With message=a in the query, a body with an empty
  // message and gitBranch x gives stop(a|||x), as an empty text does not win. A body whose message
  // is the number 5 fails to decode as a whole, so its valid gitBranch is dropped too and
  // stop(a|c||) remains.
  const std::vector<Case> cases = {
      {"GET", "/status", "", 200, kJSON, status, {}},
      {"POST", "/status", "", 200, kJSON, status, {}},
      {"GET", "/panes", "", 200, kJSON, "null", {}},
      {"GET", "/nope", "", 404, kText, "404 page not found\n", {}},
      {"GET", "/status/", "", 404, kText, "404 page not found\n", {}},
      {"POST", "/fkey/", "", 404, kText, "404 page not found\n", {}},
      // Every POST path refuses other methods, and does nothing.
      {"GET", "/fkey?key=f2", "", 405, kText, "method not allowed\n", {}},
      {"GET", "/start-stream", "", 405, kText, "method not allowed\n", {}},
      {"PUT", "/stop-broadcast?message=a", "", 405, kText, "method not allowed\n", {}},
      {"GET", "/restart-claude", "", 405, kText, "method not allowed\n", {}},
      {"DELETE", "/change-server?host=x", "", 405, kText, "method not allowed\n", {}},
      {"GET", "/image-queued", "", 405, kText, "method not allowed\n", {}},
      {"GET", "/configure-otel", "", 405, kText, "method not allowed\n", {}},
      {"GET", "/new-pin", "", 405, kText, "method not allowed\n", {}},
      // F-keys.
      {"POST", "/fkey", "", 400, kText, "{\"error\":\"key parameter required\"}\n", {}},
      {"POST", "/fkey?key=", "", 400, kText, "{\"error\":\"key parameter required\"}\n", {}},
      {"POST", "/fkey?key=f2", "", 200, kJSON, "{\"action\":\"spawn_pane\",\"ok\":true}\n",
       {"fkey(f2)"}},
      {"POST", "/fkey?key=f5", "", 200, kJSON, "{\"action\":\"close_pane\",\"ok\":true}\n",
       {"fkey(f5)"}},
      {"POST", "/fkey?key=F2", "", 200, kJSON, "{\"action\":\"F2\",\"ok\":true}\n", {"fkey(F2)"}},
      {"POST", "/fkey?key=f3", "", 200, kJSON, "{\"action\":\"previous_pane\",\"ok\":true}\n", {"fkey(f3)"}},
      {"POST", "/fkey?key=f4", "", 200, kJSON, "{\"action\":\"next_pane\",\"ok\":true}\n", {"fkey(f4)"}},
      {"POST", "/fkey?key=f6", "", 200, kJSON, "{\"action\":\"restart_claude\",\"ok\":true}\n",
       {"fkey(f6)"}},
      // F10 is the state machine's to judge: only a broadcast has a stop.
      {"POST", "/fkey?key=f10", "", 200, kJSON, "{\"action\":\"stop\",\"ok\":true}\n",
       {"fkey(f10)"}},
      // Start requests: a body that cannot be decoded leaves both flags false.
      {"POST", "/start-stream", R"({"promptSharing":true,"shareProjectInfo":false})", 200, kJSON,
       R"({"ok":true})", {"start(prompts,-)"}},
      {"POST", "/start-stream", R"({"shareProjectInfo":true,"other":[1]})", 200, kJSON,
       R"({"ok":true})", {"start(-,project)"}},
      {"POST", "/start-stream", R"({"claudeResumeId":"c0ffee"})", 200, kJSON, R"({"ok":true})",
       {"start(-,-,c0ffee)"}},
      {"POST", "/start-stream", "not json", 200, kJSON, R"({"ok":true})", {"start(-,-)"}},
      {"POST", "/start-stream", R"({"promptSharing":"yes","shareProjectInfo":true})", 200, kJSON,
       R"({"ok":true})", {"start(-,-)"}},
      // Stop requests: the body's non-empty texts win over the query's.
      {"POST", "/stop-broadcast?message=a", "", 200, kText, kStopReply, {"stop(a|||)"}},
      {"POST", "/stop-broadcast?message=a", R"({"message":"","gitBranch":"x"})", 200, kText,
       kStopReply, {"stop(a|||x)"}},
      {"POST", "/stop-broadcast?message=a&conclusion=c",
       R"({"message":"b","conclusion":"d","gitCommit":"abc"})", 200, kText, kStopReply,
       {"stop(b|d|abc|)"}},
      {"POST", "/stop-broadcast?message=a&conclusion=c", R"({"message":5,"gitBranch":"x"})", 200,
       kText, kStopReply, {"stop(a|c||)"}},
      {"POST", "/stop-broadcast?message=all%20done+now%21", "", 200, kText, kStopReply,
       {"stop(all done now!|||)"}},
      // A new join code: asked of the state machine, whose answer comes back.
      {"POST", "/new-pin", "", 200, kJSON, R"({"ok":true})", {"new-pin"}},
      {"POST", "/new-pin?pin=123456", R"({"pin":"123456"})", 200, kJSON, R"({"ok":true})", {"new-pin"}},
      // Images.
      {"POST", "/image-queued",
       R"({"imageId":"0a1b2c3d","imageData":"data:image/png;base64,AAAA","caption":"a cat","timestamp":17})",
       200, kText, R"({"ok":true})", {"image(0a1b2c3d|data:image/png;base64,AAAA|a cat|17)"}},
      {"POST", "/image-queued", "not json", 400, kText, "invalid json\n", {}},
      {"POST", "/image-queued", "", 400, kText, "invalid json\n", {}},
      {"POST", "/image-queued", R"({"timestamp":"soon"})", 400, kText, "invalid json\n", {}},
      // Other 400s.
      {"POST", "/change-server", "", 400, kText, "{\"error\":\"host parameter required\"}\n", {}},
      {"POST", "/configure-otel", "{", 400, kText, "{\"error\":\"invalid json\"}\n", {}},
      {"POST", "/configure-otel", R"({"endpoint":42})", 400, kText,
       "{\"error\":\"invalid json\"}\n", {}},
      {"POST", "/configure-otel", R"({"insecure":true})", 400, kText,
       "{\"error\":\"endpoint is required\"}\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    // The recorder lives as long as the test, so without this a row would also see the messages of
    // the rows before it.
    recorder_.Clear();
    auto resp = Do(c.method, c.path, c.body);
    EXPECT_EQ(resp.status, c.status);
    EXPECT_EQ(resp.Header("Content-Type"), c.contentType);
    EXPECT_EQ(resp.body, c.reply);
    // The result is not checked here: if the messages do not come in time, the comparison below
    // fails and prints what did arrive.
    if (!c.sent.empty()) recorder_.WaitFor(c.sent.size());
    EXPECT_EQ(recorder_.Log(), c.sent);
  }
}

TEST_F(ControlServerTest, PanesAreNullUntilFilledAndEmptyAfterClearing) {
  EXPECT_EQ(Do("GET", "/panes").body, "null");
  types::StatusView v = liveView();
  v.Panes = std::vector<types::PaneStatus>{{"main", "Main", false}, {"pane2", "Pane 2", true}};
  status_.Publish(v);
  EXPECT_EQ(Do("GET", "/panes").body,
            R"([{"paneId":"main","name":"Main","active":false},)"
            R"({"paneId":"pane2","name":"Pane 2","active":true}])");
  // This empties the list but leaves it set, which is what makes the reply [] and not null.
  v.Panes->clear();
  status_.Publish(v);
  auto resp = Do("GET", "/panes");
  EXPECT_EQ(resp.body, "[]");
  EXPECT_EQ(resp.Header("Content-Type"), kJSON);
}

// The restart is the state machine's: the server only asks for it.
TEST_F(ControlServerTest, RestartClaudeAsksTheStateMachine) {
  fillStatus(status_);
  // The message carries the opposite of the query flag: clearing the context means not resuming.
  // Anything but the exact text falls back to resuming, the choice that loses nothing.
  const std::pair<std::string, std::string> cases[] = {
      {"", "restart(resume)"},
      {"?clearContext=true", "restart(fresh)"},
      // Only the exact text "true" clears the context.
      {"?clearContext=TRUE", "restart(resume)"},
      {"?clearContext=1", "restart(resume)"},
  };
  for (const auto& [query, sent] : cases) {
    SCOPED_TRACE(query);
    recorder_.Clear();
    auto resp = Do("POST", "/restart-claude" + query);
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.Header("Content-Type"), kText);
    EXPECT_EQ(resp.body, R"({"ok":true,"message":"restart signal sent"})");
    ASSERT_TRUE(recorder_.WaitFor(1));
    EXPECT_EQ(recorder_.Log(), (std::vector<std::string>{sent}));
  }
}

// A start while a stream runs is refused with the state machine's reason,
// as JSON; the server itself changes nothing.
TEST_F(ControlServerTest, StartRefusedByTheStateMachineIsA409) {
  fillStatus(status_);
  // The fixture's handler passes this text to types::Refuse, and the server holds the HTTP reply
  // until that verdict is in.
  refuseStart = "a stream is already live";
  auto resp = Do("POST", "/start-stream", R"({"shareProjectInfo":true})");
  EXPECT_EQ(resp.status, 409);
  EXPECT_EQ(resp.Header("Content-Type"), kJSON);
  EXPECT_EQ(resp.body, R"({"error":"a stream is already live"})");
  EXPECT_EQ(recorder_.Log(), (std::vector<std::string>{"start(-,project)"}));
  // The refusal must leave the published status as it was.
  EXPECT_EQ(status_.Snapshot().Phase, types::Phase::kLive);
}

// A new join code refused by the state machine (no stream live, one already
// asked for) is a 409 with its reason.
TEST_F(ControlServerTest, NewPinRefusedByTheStateMachineIsA409) {
  refuseNewPin = "no stream is live";
  auto resp = Do("POST", "/new-pin");
  EXPECT_EQ(resp.status, 409);
  EXPECT_EQ(resp.Header("Content-Type"), kJSON);
  EXPECT_EQ(resp.body, R"({"error":"no stream is live"})");
  // The refused request still reached the state machine, so the reason is its verdict and not a
  // check made by the server.
  EXPECT_EQ(recorder_.Log(), (std::vector<std::string>{"new-pin"}));
}

// The server only asks for the change and answers with the new viewer
// address; moving the relays and the chat is the state machine's.
TEST_F(ControlServerTest, ChangeServerAsksTheStateMachine) {
  // %3A is an escaped colon, so the host must be decoded before it is split into name and port.
  auto resp = Do("POST", "/change-server?host=new.example%3A8443");
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.Header("Content-Type"), kJSON);
  // The viewer address is https without the port 8443, while serverHost keeps it. No stream has
  // been published yet, so the address ends after /lives/ with no id.
  EXPECT_EQ(resp.body,
            R"({"ok":true,"serverHost":"new.example:8443","url":"https://new.example/lives/"})");
  // Read without waiting, so the message must have been handed over by the time the reply arrives.
  EXPECT_EQ(recorder_.Log(), (std::vector<std::string>{"server(new.example:8443)"}));

  fillStatus(status_);
  recorder_.Clear();
  resp = Do("POST", "/change-server?host=localhost:3000");
  // For localhost the address is plain http and keeps its port. The id abc123 comes from the
  // status published just above.
  EXPECT_EQ(resp.body,
            R"({"ok":true,"serverHost":"localhost:3000","url":"http://localhost:3000/lives/abc123"})");
  EXPECT_EQ(recorder_.Log(), (std::vector<std::string>{"server(localhost:3000)"}));
}

TEST_F(ControlServerTest, ConfigureOTELReplacesTheShutdownFunctionOnSuccessOnly) {
  int oldShutdowns = 0, newShutdowns = 0;
  {
    // The slot is shared with the server, which may use it from another thread, so the test takes
    // its mutex too.
    std::lock_guard<std::mutex> lk(otel_->mu);
    otel_->shutdown = [&] { ++oldShutdowns; };
  }
  std::vector<std::string> calls;
  // Replacing the member works although the server is already running, because the fixture's
  // lambda looks it up at the time of the call. The fake keeps to the contract under test: on
  // failure it leaves the previous function alone, on success it calls it and returns a new one.
  configureOTEL = [&](OtelShutdownFunc previous, const std::string& endpoint, bool insecure,
                      const std::string& service) -> errors::Result<OtelShutdownFunc> {
    calls.push_back(endpoint + "|" + (insecure ? "insecure" : "tls") + "|" + service);
    if (endpoint == "bad:1") return errors::Fail("failed to create exporter: \"bad\" endpoint");
    if (previous) previous();
    return OtelShutdownFunc([&] { ++newShutdowns; });
  };

  auto bad = Do("POST", "/configure-otel", R"({"endpoint":"bad:1","service_name":"svc"})");
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(bad.Header("Content-Type"), kText);
  // The quotes inside the error text must come out escaped, or the reply would not be valid JSON.
  EXPECT_EQ(bad.body, R"({"error":"failed to create exporter: \"bad\" endpoint","ok":false})");
  {
    std::lock_guard<std::mutex> lk(otel_->mu);
    ASSERT_TRUE(otel_->shutdown);
    // Calling the function does not take it out of the slot, so the next request still hands it
    // over as the previous one.
    otel_->shutdown();
  }
  EXPECT_EQ(oldShutdowns, 1) << "a failed reconfiguration keeps the previous shutdown";
  EXPECT_EQ(newShutdowns, 0);

  auto good = Do("POST", "/configure-otel", R"({"endpoint":"localhost:4318","insecure":true})");
  EXPECT_EQ(good.status, 200);
  EXPECT_EQ(good.Header("Content-Type"), kJSON);
  EXPECT_EQ(good.body,
            R"({"endpoint":"localhost:4318","insecure":true,"ok":true,"service_name":""})");
  // One call was made by the test itself after the failed request, the second by the fake during
  // the successful one.
  EXPECT_EQ(oldShutdowns, 2) << "the previous shutdown was handed over";
  {
    std::lock_guard<std::mutex> lk(otel_->mu);
    ASSERT_TRUE(otel_->shutdown);
    otel_->shutdown();
  }
  EXPECT_EQ(newShutdowns, 1);
  EXPECT_EQ(calls, (std::vector<std::string>{"bad:1|tls|svc", "localhost:4318|insecure|"}));
  EXPECT_TRUE(recorder_.Log().empty());
}

TEST_F(ControlServerTest, ConfigureOTELWithTheRealTracingSetUp) {
  // The first server must be gone before another can start on the same path.
  CleanupControlSocket(std::move(listener_));
  ServerOptions opts;  // telemetry::ConfigureOTEL
  opts.otel = otel_;
  // Started directly, because the fixture's StartServer would fill in its fake for an unset
  // configureOTEL. The message handler can be null here since the requests below send the
  // orchestrator nothing.
  auto l = StartControlServer(status_, nullptr, opts);
  ASSERT_TRUE(l.has_value()) << l.error().message;
  listener_ = std::move(*l);

  auto bad = Do("POST", "/configure-otel", R"({"endpoint":"no such/host"})");
  EXPECT_EQ(bad.status, 500);
  auto err = jsonutil::Parse(bad.body);
  ASSERT_TRUE(err.has_value()) << bad.body;
  EXPECT_EQ(err->size(), 2u);
  EXPECT_EQ((*err)["ok"], false);
  EXPECT_EQ((*err)["error"].get<std::string>().rfind("otel exporter: ", 0), 0u) << bad.body;
  {
    std::lock_guard<std::mutex> lk(otel_->mu);
    // Nothing was in the slot before, and a failed set-up must not put anything there.
    EXPECT_FALSE(otel_->shutdown);
  }

  auto good =
      Do("POST", "/configure-otel", R"({"endpoint":"127.0.0.1:9","insecure":true,"service_name":"svc"})");
  EXPECT_EQ(good.status, 200);
  EXPECT_EQ(good.body, R"({"endpoint":"127.0.0.1:9","insecure":true,"ok":true,"service_name":"svc"})");
  OtelShutdownFunc shutdown;
  {
    std::lock_guard<std::mutex> lk(otel_->mu);
    // Copied out so that the mutex is not held while the real shutdown runs.
    shutdown = otel_->shutdown;
  }
  ASSERT_TRUE(shutdown);
  shutdown();
}

// --- the socket itself ---

mode_t modeOf(const std::string& path) {
  struct stat st {};
  // lstat judges the path itself, so a symbolic link there would not pass for the socket it points
  // to. On failure the zeroed mode is returned along with the recorded failure.
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

TEST_F(ControlServerTest, SocketIsPrivateToTheUser) {
  EXPECT_EQ(ControlSocketPath(), sandbox_.OrvaneHome() + "/control.sock");
  mode_t sock = modeOf(ControlSocketPath());
  EXPECT_TRUE(S_ISSOCK(sock));
  // The mask covers the set-id and sticky bits as well as the permissions, so none of those may be
  // set either.
  EXPECT_EQ(sock & 07777, 0600u);
  EXPECT_EQ(modeOf(sandbox_.OrvaneHome()) & 07777, 0700u);
}

TEST_F(ControlServerTest, CleanupRemovesTheSocketAndRestartReplacesAStaleOne) {
  const std::string path = ControlSocketPath();
  CleanupControlSocket(std::move(listener_));
  EXPECT_NE(access(path.c_str(), F_OK), 0);

  // Something left behind at the path does not stop the next start.
  sandbox_.WriteFile(path, "stale");
  StartServer();
  EXPECT_TRUE(S_ISSOCK(modeOf(path)));
  EXPECT_EQ(Do("GET", "/status").status, 200);

  // Without a listener, clean-up still removes the file.
  auto l = std::move(listener_);
  // The real listener is kept aside in l, so this call has only the path to go by.
  CleanupControlSocket(nullptr);
  EXPECT_NE(access(path.c_str(), F_OK), 0);
  // This stops the server, and has to cope with its socket file being gone already.
  CleanupControlSocket(std::move(l));
}

TEST_F(ControlServerTest, CleanupLeavesASocketThatAnotherServerPutThere) {
  // The first one's file removed by hand: nothing answers there any more,
  // so the second puts its own.
  ASSERT_EQ(unlink(ControlSocketPath().c_str()), 0);
  // Declared before the server that reads it, so it is destroyed after it.
  types::SharedStatus other;
  auto second = StartControlServer(other, [](types::OrchestratorMsg) {});
  ASSERT_TRUE(second.has_value()) << second.error().message;
  // The file now at the path belongs to the second server, so this clean-up must stop the first
  // one without removing it.
  CleanupControlSocket(std::move(listener_));
  EXPECT_EQ(Do("GET", "/status").status, 200) << "the second server still answers";
  CleanupControlSocket(std::move(*second));
  EXPECT_NE(access(ControlSocketPath().c_str(), F_OK), 0);
}

ino_t inodeOf(const std::string& path) {
  struct stat st {};
  // Gives 0 when there is nothing at the path.
  return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A second orvane leaves the first alone: same socket file, still served.
TEST_F(ControlServerTest, ASecondServerRefusesWhileTheFirstAnswers) {
  const ino_t before = inodeOf(ControlSocketPath());
  types::SharedStatus other;
  auto second = StartControlServer(other, [](types::OrchestratorMsg) {});
  ASSERT_FALSE(second.has_value()) << "a second server started over the first";
  // Both servers live in this test process, so the pid of the one already running is our own.
  EXPECT_EQ(second.error().message, "orvane is already running (pid " + std::to_string(getpid()) + ")");
  EXPECT_TRUE(second.error().Is(errors::Kind::kAlreadyRunning));
  // An unchanged inode shows that the file was not removed and made again under the same name.
  EXPECT_EQ(inodeOf(ControlSocketPath()), before);
  EXPECT_EQ(Do("GET", "/status").status, 200);
  EXPECT_EQ(Do("POST", "/fkey?key=f3").status, 200);
}

// Unix sockets at the path that no orchestrator serves, as one that died or
// some other process leaves them.
enum class Left { kBoundOnly, kListenedThenClosed, kListeningSilent };

// Leaves a socket file at the path in the given state. Only kListeningSilent returns an open
// descriptor, which the caller must close; the other two return -1. Closing a Unix socket does not
// remove its file, which is how the stale ones come about.
int unixSocketAt(const std::string& path, Left how) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copies the terminator too; the path with it must fit in sun_path.
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  if (how != Left::kBoundOnly) {
    EXPECT_EQ(listen(fd, 4), 0);
  }
  if (how == Left::kListeningSilent) return fd;
  close(fd);
  return -1;
}

TEST_F(ControlServerTest, OnlyASocketNobodyAnswersOnIsReplaced) {
  CleanupControlSocket(std::move(listener_));
  const std::string path = ControlSocketPath();
  struct Case {
    const char* name;
    Left left;
    std::string refusal;  // empty: replaced
  };
  // The first two refuse a connection, so their files may be replaced. The third accepts
  // connections into its backlog without replying: somebody still holds it, so the start is
  // refused with a message that says it is not answering.
  const Case cases[] = {
      {"bound, nobody listening", Left::kBoundOnly, ""},
      {"listened, then closed", Left::kListenedThenClosed, ""},
      {"listening, never answering", Left::kListeningSilent,
       "orvane is already running (pid " + std::to_string(getpid()) + ", not answering)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int held = unixSocketAt(path, c.left);
    types::SharedStatus status;
    auto l = StartControlServer(status, [](types::OrchestratorMsg) {});
    if (c.refusal.empty()) {
      ASSERT_TRUE(l.has_value()) << l.error().message;
      listener_ = std::move(*l);
      EXPECT_EQ(Do("GET", "/status").status, 200);
      CleanupControlSocket(std::move(listener_));
    } else {
      ASSERT_FALSE(l.has_value());
      EXPECT_EQ(l.error().message, c.refusal);
      EXPECT_TRUE(l.error().Is(errors::Kind::kAlreadyRunning));
      EXPECT_TRUE(S_ISSOCK(modeOf(path))) << "the listening socket's file was removed";
    }
    if (held >= 0) close(held);
    // A refused start leaves the file behind, and the next bind to the same path would fail on it.
    // After a replaced socket the clean-up has already removed the file and this does nothing.
    unlink(path.c_str());
  }
  // Gives the fixture a running server again, as TearDown expects to clean one up.
  StartServer();
}

TEST(ControlServerStart, FailsWithTheListenErrorWhenThePathIsTooLong) {
  testsupport::Sandbox sandbox;
  // The 120 letters alone exceed what sun_path holds (108 bytes on Linux), so the bind cannot work
  // however short the sandbox root is.
  std::string deep = sandbox.Root() + "/" + std::string(120, 'd');
  testsupport::SetEnv("ORVANE_HOME", deep.c_str());
  types::SharedStatus status;
  auto l = StartControlServer(status, nullptr);
  ASSERT_FALSE(l.has_value());
  // Only the start is compared, as the rest is the cause of the failure.
  EXPECT_EQ(l.error().message.rfind("listen unix " + deep + "/.orvane/control.sock: ", 0), 0u)
      << l.error().message;
}

// Runs curl as another user against the socket; returns its output (body,
// then the status code).
std::string curlAs(uid_t uid, gid_t gid, const std::string& sock, const std::string& url) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  // Built before the fork: the server's threads may hold locks at that moment, so the child should
  // not allocate memory. The -w option makes curl print the status code right after the body, as
  // in "forbidden" and a newline followed by 403.
  const char* argv[] = {"curl",      "-s",         "-X",     "POST", "-w", "%{http_code}",
                        "--unix-socket", sock.c_str(), url.c_str(), nullptr};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    // The order matters: once setuid has given up root, the process may no longer change its
    // groups. If a step fails, the child exits rather than make the request with rights it should
    // not have.
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(126);
    execvp("curl", const_cast<char* const*>(argv));
    _exit(127);
  }
  // The parent must drop its own write end, or the read loop would never see the end of the
  // output.
  close(fds[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  close(fds[0]);
  int st = 0;
  // Collects the child so that no zombie stays. The exit status is not looked at; a curl that
  // could not run shows as missing output.
  waitpid(pid, &st, 0);
  return out;
}

TEST_F(ControlServerTest, RefusesAnotherUsersRequests) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a request as another user";
  fillStatus(status_);
  // Open the way to the socket for this test only, so that the peer check,
  // not the file modes, is what refuses the request.
  for (const std::string& dir : {sandbox_.Root(), sandbox_.Home(), sandbox_.OrvaneHome()})
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0) << dir;
  ASSERT_EQ(chmod(ControlSocketPath().c_str(), 0666), 0);

  for (const std::string path : {"/fkey?key=f10", "/fkey?key=f2", "/status", "/restart-claude"}) {
    SCOPED_TRACE(path);
    // The same refusal is expected for reading the status as for the actions.
    EXPECT_EQ(curlAs(65534, 65534, ControlSocketPath(), "http://localhost" + path),
              "forbidden\n403");
  }
  // The owner still gets through, over the same route.
  EXPECT_EQ(curlAs(0, 0, ControlSocketPath(), "http://localhost/fkey?key=f3"),
            "{\"action\":\"previous_pane\",\"ok\":true}\n200");
  ASSERT_TRUE(recorder_.WaitFor(1));
  // Gives a message from a refused request time to turn up, as WaitFor returns with the first
  // entry.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(recorder_.Log(), (std::vector<std::string>{"fkey(f3)"}))
      << "the refused requests must have had no effect";
}

}  // namespace
}  // namespace orvane::control::testing
