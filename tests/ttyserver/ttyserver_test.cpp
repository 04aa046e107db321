/*
 * Starts the orvane-ttyd binary as a child process and talks to it over loopback as HTTP and
 * WebSocket clients do, checking replies, terminal sizes, close codes and the life of the commands
 * it serves. TtydServer learns the port from the server's stderr; Client then drives a ws peer
 * process, while RawClient sends frames of its own making. On a WebSocket the init object must
 * come first, as it starts the command. After it, the first byte of a message gives its type: '0'
 * is input or output, '1' from a client is a resize. Option parsing is tested in-process.
 */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "httpc/httpc.h"
#include "proc/proc.h"
#include "support/peer.h"
#include "support/base64.h"
#include "support/sandbox.h"
#include "support/ws_client.h"
#include "ttyserver/options.h"
#include "websocket/websocket.h"

namespace orvane::ttyserver {
namespace {

using testsupport::Peer;
using testsupport::Sandbox;
using testsupport::WaitFor;

using testsupport::B64;
using testsupport::Unb64;

// Signal 0 is not delivered, it only tests whether the pid exists. An error other than ESRCH, such
// as EPERM, still means there is a process. A zombie counts as alive until it is reaped.
bool Alive(pid_t pid) { return kill(pid, 0) == 0 || errno != ESRCH; }

// orvane-ttyd on a free port, ended (and its commands with it) at scope exit.
class TtydServer {
 public:
  explicit TtydServer(const std::vector<std::string>& args) {
    // Port 0 lets the kernel pick a free port, so servers of several tests cannot collide. The
    // caller's arguments follow and may hold both options and the command.
    std::vector<std::string> argv{testsupport::BinaryDir() + "/orvane-ttyd", "--port", "0"};
    argv.insert(argv.end(), args.begin(), args.end());
    int err[2];
    if (pipe(err) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      // The server reports its port on stderr, so descriptor 2 becomes the pipe; the two original
      // ends are then no longer needed.
      dup2(err[1], 2);
      close(err[0]);
      close(err[1]);
      std::vector<char*> cargv;
      for (auto& a : argv) cargv.push_back(a.data());
      cargv.push_back(nullptr);
      execv(cargv[0], cargv.data());
      // Reached only when execv failed. _exit keeps the child from running the test program's exit
      // handlers. Its end of the pipe closes, the parent reads an empty line and the constructor
      // throws.
      _exit(127);
    }
    // Without this the parent would hold a write end itself and would not see end of file if the
    // server died before reporting.
    close(err[1]);
    err_ = err[0];
    // "orvane-ttyd: listening on 127.0.0.1:PORT"
    std::string line = readLine(10000);
    // The line has an earlier colon, after the program name, so the port is what follows the last
    // one.
    size_t colon = line.rfind(':');
    if (line.find("listening on") == std::string::npos || colon == std::string::npos)
      throw std::runtime_error("orvane-ttyd did not start: " + line);
    port_ = line.substr(colon + 1);
  }
  ~TtydServer() {
    Stop(SIGTERM);
    // Closed after the server is gone: writing to a pipe without a reader would raise SIGPIPE in
    // it.
    if (err_ >= 0) close(err_);
  }
  // Sends sig and waits for the server to exit (killing it after 5 s).
  void Stop(int sig) {
    // pid_ is -1 once the server was stopped, so the destructor may follow an explicit Stop.
    // Without this check kill(-1, sig) would signal every process the user may signal.
    if (pid_ <= 0) return;
    kill(pid_, sig);
    // waitpid with WNOHANG gives 0 while the server runs and its pid once it has exited, which
    // also reaps it.
    if (!WaitFor([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, 5000)) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }
  const std::string& Port() const { return port_; }
  std::string Url(const std::string& path) const { return "ws://127.0.0.1:" + port_ + path; }

 private:
  // Stops at a newline, end of file, an error or a timeout, and returns what it has by then. The
  // timeout applies to each byte, not to the line. Reading single bytes leaves anything after the
  // newline in the pipe.
  std::string readLine(int timeout_ms) {
    std::string line;
    pollfd p{err_, POLLIN, 0};
    char c;
    while (poll(&p, 1, timeout_ms) > 0 && read(err_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  pid_t pid_ = -1;
  int err_ = -1;
  std::string port_;
};

// A `ws` client of the server that keeps what it received.
class Client {
 public:
  Client(const TtydServer& server, const std::string& protocol = "tty")
      : peer_(std::make_unique<Peer>("ws-client.js", std::vector<std::string>{server.Url("/ws"), protocol})) {}
  const std::string& Ready() const { return peer_->Ready(); }
  // The peer takes one command a line, so payloads travel as base64; a raw newline or control byte
  // would break the line.
  void Text(std::string_view s) { peer_->WriteLine("TEXT " + B64(s)); }
  void Binary(std::string_view s) { peer_->WriteLine("BINARY " + B64(s)); }
  void Command(const std::string& line) { peer_->WriteLine(line); }
  void Init(int columns, int rows) {
    Text(R"({"AuthToken":"","columns":)" + std::to_string(columns) + R"(,"rows":)" + std::to_string(rows) + "}");
  }

  // Reads events until pred holds over what arrived (or timeout).
  bool Until(const std::function<bool()>& pred, int timeout_ms = 5000) {
    // One deadline for the whole call, so a steady stream of unrelated events cannot keep
    // extending it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // The condition is tested before the first read, so events gathered by an earlier call count
    // too.
    while (!pred()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      std::string line = peer_->ReadLine(static_cast<int>(left.count()));
      // No line came in time or there was nothing in it; the deadline above decides whether to go
      // on.
      if (line.empty()) continue;
      size_t sp = line.find(' ');
      std::string kind = line.substr(0, sp), rest = sp == std::string::npos ? "" : line.substr(sp + 1);
      // Lines look like "MSG binary <base64>" or "CLOSE 1000". Any other line, such as "PONG
      // <base64>", is kept whole for Event to compare.
      if (kind == "MSG") {
        size_t sp2 = rest.find(' ');
        messages.push_back({rest.substr(0, sp2), Unb64(rest.substr(sp2 + 1))});
        if (messages.back().type == "binary" && !messages.back().data.empty() && messages.back().data[0] == '0')
          output += messages.back().data.substr(1);
      } else if (kind == "CLOSE") {
        close_code = rest;
      } else {
        events.push_back(line);
      }
    }
    return true;
  }
  bool OutputHas(const std::string& s, int timeout_ms = 5000) {
    return Until([&] { return output.find(s) != std::string::npos; }, timeout_ms);
  }
  bool Closed(int timeout_ms = 5000) {
    return Until([&] { return !close_code.empty(); }, timeout_ms);
  }
  bool Event(const std::string& e, int timeout_ms = 5000) {
    return Until([&] { return std::find(events.begin(), events.end(), e) != events.end(); }, timeout_ms);
  }
  // The pid the command printed as "PID:<n>".
  pid_t CommandPid() {
    // Waits for the end of the line, because the pid may come split over frames: "PID:12" and then
    // "34\r\n" would otherwise be read as 12.
    if (!OutputHas("\r\n", 5000)) return -1;
    size_t at = output.find("PID:");
    return at == std::string::npos ? -1 : static_cast<pid_t>(std::stol(output.substr(at + 4)));
  }

  struct Message {
    std::string type, data;
  };
  std::vector<Message> messages;
  std::string output;  // "0" frames joined, without their type byte
  std::vector<std::string> events;
  // Empty while the connection is open; Closed relies on that.
  std::string close_code;

 private:
  std::unique_ptr<Peer> peer_;
};

// stty prints rows before columns, so 100 columns by 30 rows shows as "30 100". Printing again and
// again makes a resize visible without the command having to handle a signal.
const std::string kSizeLoop = "while :; do stty size; sleep 0.05; done";

// ---------------------------------------------------------------- options

TEST(TtydParseOptions, Table) {
  struct Row {
    std::vector<std::string> args;
    std::string error;  // a fragment; empty when it must parse
    // These defaults are what a row expects when it does not set them; rows with an error leave
    // them unread.
    uint16_t port = kDefaultPort;
    std::string address = "127.0.0.1";
    std::vector<std::string> command;
  };
  // Options end at the first word that is not one, so in {"sh", "--port", "1"} the port stays at
  // its default and all three words are the command. "--" ends them explicitly, which lets a
  // command start with a dash.
  const Row rows[] = {
      {{"--port", "8080", "bash", "-c", "tmux attach"}, "", 8080, "127.0.0.1", {"bash", "-c", "tmux attach"}},
      {{"-p", "0", "sh"}, "", 0, "127.0.0.1", {"sh"}},
      {{"--port=9000", "sh"}, "", 9000, "127.0.0.1", {"sh"}},
      {{"sh", "--port", "1"}, "", kDefaultPort, "127.0.0.1", {"sh", "--port", "1"}},
      {{"--", "-weird"}, "", kDefaultPort, "127.0.0.1", {"-weird"}},
      {{"--interface", "127.0.0.1", "-p", "1", "sh"}, "", 1, "127.0.0.1", {"sh"}},
      {{"-i", "127.0.0.5", "sh"}, "", kDefaultPort, "127.0.0.5", {"sh"}},
      {{"--interface", "lo", "sh"}, "", kDefaultPort, "127.0.0.1", {"sh"}},
      {{"--interface", "0.0.0.0", "sh"}, "only loopback"},
      {{"--interface", "192.168.1.5", "sh"}, "only loopback"},
      {{"--interface", "eth0", "sh"}, "only loopback"},
      {{"-W", "sh"}, "read-only"},
      {{"--writable", "sh"}, "read-only"},
      {{"--port", "70000", "sh"}, "invalid port"},
      {{"--port", "12ab", "sh"}, "invalid port"},
      {{"--port"}, "needs a value"},
      {{"--port", "8080"}, "no command"},
      {{"--credential", "a:b", "sh"}, "unknown option"},
  };
  for (const Row& r : rows) {
    std::string joined;
    for (auto& a : r.args) joined += a + " ";
    SCOPED_TRACE(joined);
    auto o = ParseOptions(r.args);
    if (!r.error.empty()) {
      ASSERT_FALSE(o);
      EXPECT_NE(o.error().message.find(r.error), std::string::npos) << o.error().message;
      // A failed parse holds no options, so the checks below would have nothing to read.
      continue;
    }
    ASSERT_TRUE(o) << o.error().message;
    EXPECT_EQ(o->port, r.port);
    EXPECT_EQ(o->address, r.address);
    EXPECT_EQ(o->command, r.command);
  }
}

TEST(TtydExecutable, RefusesANonLoopbackInterface) {
  Sandbox sb;
  // merge_output puts the message, wherever it is printed, into out. The timeout bounds the test
  // should the server start serving after all.
  auto r = proc::Run({.argv = {testsupport::BinaryDir() + "/orvane-ttyd", "--interface", "0.0.0.0", "--port", "0",
                               "sh"},
                      .merge_output = true,
                      .timeout = std::chrono::seconds(10)});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 1);
  EXPECT_NE(r->out.find("only loopback"), std::string::npos) << r->out;
}

// ---------------------------------------------------------------- HTTP

TEST(TtydHttp, TokenAndOtherPaths) {
  Sandbox sb;
  // No request here sends an init object, so the command is not started.
  TtydServer server({"sh", "-c", "sleep 30"});
  std::string base = "http://127.0.0.1:" + server.Port();
  struct Row {
    std::string method, path;
    httpc::Headers headers;
    long status;
    std::string body;
  };
  // The Host row keeps the right port and changes just the name. The last two rows differ only in
  // the origin, which shows that the server's own is accepted and not merely a missing one.
  const Row rows[] = {
      {"GET", "/token", {}, 200, R"({"token":""})"},
      {"GET", "/nothing", {}, 404, ""},
      {"POST", "/token", {}, 405, ""},
      {"GET", "/ws", {}, 400, ""},  // not an upgrade
      // A page that rebound its own name to this machine, and a page of
      // another origin: neither may reach the terminal.
      {"GET", "/token", {{"Host", "evil.example:" + server.Port()}}, 403, ""},
      {"GET", "/token", {{"Origin", "http://localhost:3000"}}, 403, ""},
      {"GET", "/token", {{"Origin", "http://127.0.0.1:" + server.Port()}}, 200, R"({"token":""})"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.method + " " + r.path);
    auto resp = httpc::Do({.method = r.method, .url = base + r.path, .headers = r.headers,
                           .timeout = std::chrono::seconds(5)});
    ASSERT_TRUE(resp) << resp.error().message;
    EXPECT_EQ(resp->status, r.status);
    // An empty body in a row means it is not checked, not that the reply has to be empty.
    if (!r.body.empty()) {
      EXPECT_EQ(resp->body, r.body);
      EXPECT_EQ(resp->Header("Content-Type"), "application/json");
    }
  }
}

TEST(TtydWebSocket, SubprotocolOtherThanTtyIsRefused) {
  Sandbox sb;
  TtydServer server({"sh", "-c", "sleep 30"});
  // Ready gives the outcome of the handshake: the subprotocol agreed on, or the HTTP status that
  // refused the upgrade. Each temporary client is gone after its statement.
  EXPECT_EQ(Client(server, "tty").Ready(), "open tty");
  EXPECT_EQ(Client(server, "graphql").Ready(), "status 400");
}

// ---------------------------------------------------------------- terminal

TEST(TtydTerminal, GreetingThenOutputInZeroFrames) {
  Sandbox sb;
  TtydServer server({"sh", "-c", R"(printf 'hello\033[1mworld\n'; sleep 30)"});
  Client c(server);
  ASSERT_EQ(c.Ready(), "open tty");
  c.Init(80, 24);
  // The command prints a bare newline, which the terminal turns into "\r\n" on output.
  ASSERT_TRUE(c.OutputHas("world\r\n")) << c.output;
  EXPECT_NE(c.output.find("hello\x1b[1mworld\r\n"), std::string::npos) << c.output;
  ASSERT_GE(c.messages.size(), 3u);
  EXPECT_EQ(c.messages[0].type, "binary");
  // rfind with position 0 matches only at the start, so this is a prefix test: type byte '1' and
  // then the command line.
  EXPECT_EQ(c.messages[0].data.rfind("1sh -c ", 0), 0u) << c.messages[0].data;
  EXPECT_EQ(c.messages[1].type, "binary");
  EXPECT_EQ(c.messages[1].data, "2{}");
  for (const auto& m : c.messages) EXPECT_EQ(m.type, "binary");
}

TEST(TtydTerminal, NothingRunsBeforeTheInitObject) {
  Sandbox sb;
  std::string marker = sb.Path("started");
  TtydServer server({"sh", "-c", "touch " + marker + "; sleep 30"});
  Client c(server);
  ASSERT_EQ(c.Ready(), "open tty");
  c.Text(R"(1{"columns":50,"rows":10})");  // a resize before init has nothing to act on
  c.Binary("0ls\r");
  // Gives a command started by either frame the time to create its marker, so that the check below
  // means something.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_NE(access(marker.c_str(), F_OK), 0);
  c.Init(80, 24);
  EXPECT_TRUE(WaitFor([&] { return access(marker.c_str(), F_OK) == 0; }));
}

TEST(TtydTerminal, InitAndResizeSetTheTerminalSize) {
  Sandbox sb;
  TtydServer server({"sh", "-c", kSizeLoop});
  struct Row {
    std::string frame;
    bool binary;
    std::string size;
  };
  Client c(server);
  c.Init(100, 30);
  ASSERT_TRUE(c.OutputHas("30 100\r\n")) << c.output;
  const Row rows[] = {
      {R"(1{"columns":120,"rows":40})", false, "40 120"},
      {R"(1{"columns":81,"rows":25})", true, "25 81"},  // ttyd takes the type byte from either kind
      {R"(1{"columns":0,"rows":25})", false, ""},       // not a size: ignored
  };
  for (const Row& r : rows) {
    // The order matters: the rows share one terminal, and each size has to appear before the next
    // resize is sent.
    r.binary ? c.Binary(r.frame) : c.Text(r.frame);
    if (!r.size.empty()) {
      EXPECT_TRUE(c.OutputHas(r.size + "\r\n")) << r.frame;
    }
  }
  // Forgets the sizes seen so far. Two equal lines in a row are at least one 50 ms sleep apart,
  // which gives the zero-column resize time to take effect if it were accepted.
  c.output.clear();
  ASSERT_TRUE(c.OutputHas("25 81\r\n25 81\r\n")) << c.output;  // still the last valid size
  // Columns come last on a line, so a size with no columns would end in " 0".
  EXPECT_EQ(c.output.find(" 0\r\n"), std::string::npos);
}

TEST(TtydTerminal, InitWithoutSizeGetsADefault) {
  Sandbox sb;
  TtydServer server({"sh", "-c", kSizeLoop});
  Client c(server);
  c.Text(R"({"AuthToken":""})");
  // 24 rows by 80 columns is used when the init object names no size.
  EXPECT_TRUE(c.OutputHas("24 80\r\n")) << c.output;
}

TEST(TtydTerminal, InputFramesChangeNothing) {
  Sandbox sb;
  // The terminal echoes whatever is typed, so input that got through would show.
  TtydServer server({"sh", "-c", kSizeLoop});
  Client c(server);
  c.Init(100, 30);
  ASSERT_TRUE(c.OutputHas("30 100\r\n"));
  c.Text("0typed-as-text\r");
  c.Binary("0typed-as-binary\r");
  // Frames are handled in order, so once this size shows, both input frames have been dealt with
  // and an echo of them would be in the output.
  c.Text(R"(1{"columns":121,"rows":41})");  // handled after the input frames
  ASSERT_TRUE(c.OutputHas("41 121\r\n41 121\r\n")) << c.output;
  EXPECT_EQ(c.output.find("typed"), std::string::npos) << c.output;
  EXPECT_TRUE(c.close_code.empty());
}

TEST(TtydTerminal, InvalidUtf8TextIsClosedWith1007) {
  Sandbox sb;
  // exec puts sleep in the place of sh under the same pid, so the printed $$ is the process the
  // test watches.
  TtydServer server({"sh", "-c", "echo PID:$$; exec sleep 30"});
  Client c(server);
  c.Init(80, 24);
  pid_t pid = c.CommandPid();
  ASSERT_GT(pid, 0);
  // The bytes 0xff and 0xfe occur in no valid UTF-8. The message is refused for that before its
  // resize type matters.
  c.Text("1\xff\xfe");
  ASSERT_TRUE(c.Closed());
  EXPECT_EQ(c.close_code, "1007");
  // Failing the connection has to end the command as well.
  EXPECT_TRUE(WaitFor([&] { return !Alive(pid); }));
}

// Browsers may send a message in fragments, with pings between them.
TEST(TtydTerminal, FragmentedMessagesArePutTogether) {
  Sandbox sb;
  TtydServer server({"sh", "-c", kSizeLoop});
  Client c(server);
  // The three pieces join to {"AuthToken":"","columns":100,"rows":30}. None is valid JSON alone,
  // so a server that handled fragments one by one could not start the command with this size.
  c.Command("TEXT_PART " + B64(R"({"AuthToken":"","colu)"));
  c.Command("PING " + B64("between"));
  c.Command("TEXT_PART " + B64(R"(mns":100,)"));
  c.Command("TEXT " + B64(R"("rows":30})"));
  EXPECT_TRUE(c.Event("PONG " + B64("between")));
  ASSERT_TRUE(c.OutputHas("30 100\r\n")) << c.output;
  // The split falls inside a number: 12 and 0 must join to 120 columns.
  c.Command("BINARY_PART " + B64(R"(1{"columns":12)"));
  c.Command("BINARY " + B64(R"(0,"rows":40})"));
  EXPECT_TRUE(c.OutputHas("40 120\r\n")) << c.output;
  EXPECT_TRUE(c.close_code.empty());
}

TEST(TtydTerminal, PingsAreAnsweredAndSent) {
  Sandbox sb;
  TtydServer server({"sh", "-c", "sleep 30"});
  Client c(server);
  c.Init(80, 24);
  c.Command("PING " + B64("marco"));
  EXPECT_TRUE(c.Event("PONG " + B64("marco")));
  // Waiting 7 s leaves 2 s of slack over the server's interval. The line ends in a space because
  // that ping has no payload.
  EXPECT_TRUE(c.Event("PING ", 7000));  // the server's own, every 5 s
}

TEST(TtydTerminal, EachClientGetsItsOwnCommand) {
  Sandbox sb;
  TtydServer server({"sh", "-c", "echo PID:$$; exec sleep 30"});
  Client a(server), b(server);
  a.Init(80, 24);
  b.Init(80, 24);
  pid_t pa = a.CommandPid(), pb = b.CommandPid();
  ASSERT_GT(pa, 0);
  ASSERT_GT(pb, 0);
  EXPECT_NE(pa, pb);
}

#ifdef __linux__
TEST(TtydTerminal, CommandInheritsNoDescriptorsOfTheServer) {
  Sandbox sb;
  // The pause leaves time for both sessions to be set up before the listing. $$ is the shell, so
  // the descriptors shown are those it inherited and not those of ls.
  TtydServer server({"sh", "-c", "sleep 0.3; ls -l /proc/$$/fd; echo END; sleep 30"});
  Client other(server);  // another session's terminal and socket are open meanwhile
  other.Init(80, 24);
  Client c(server);
  c.Init(80, 24);
  ASSERT_TRUE(c.OutputHas("END")) << c.output;
  // No socket, no terminal master, and no terminal but its own.
  EXPECT_EQ(c.output.find("socket:"), std::string::npos) << c.output;
  EXPECT_EQ(c.output.find("ptmx"), std::string::npos) << c.output;
  std::set<std::string> terminals;
  // Cuts each "/dev/pts/N" out up to the end of its line. Standard input, output and error name
  // the same terminal, so the set folds them into one entry.
  for (size_t at = c.output.find("/dev/pts/"); at != std::string::npos; at = c.output.find("/dev/pts/", at + 1))
    terminals.insert(c.output.substr(at, c.output.find_first_of("\r\n", at) - at));
  EXPECT_EQ(terminals.size(), 1u) << c.output;
}
#endif

TEST(TtydTerminal, ServesTheProjectsOwnClientAsTheRelayDials) {
  Sandbox sb;
  TtydServer server({"sh", "-c", "echo ready; sleep 30"});
  // The relay dials "localhost:PORT", which may resolve to ::1 first.
  auto c = testsupport::WsClient::Dial("localhost:" + server.Port(), "/ws", {.protocol = "tty"});
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->Protocol(), "tty");
  ASSERT_TRUE(c->SendText(R"({"AuthToken":"","columns":90,"rows":20})"));
  std::vector<std::string> payloads;
  std::string output;
  // Ends when the output holds the whole line, even if that came in several messages; a failed
  // read leaves the test through the assertion below.
  while (output.find("ready\r\n") == std::string::npos) {
    // Beast's client refuses a masked frame from a server, so each message
    // read is also one the server did not mask.
    auto m = c->Read();
    ASSERT_TRUE(m) << m.error().message;
    ASSERT_EQ(m->kind, testsupport::WsMessage::kBinary);
    payloads.push_back(m->payload);
    if (m->payload[0] == '0') output += m->payload.substr(1);
  }
  // At least the command line, the "2{}" message and one piece of output.
  ASSERT_GE(payloads.size(), 3u);
  EXPECT_EQ(payloads[0][0], '1');
  EXPECT_EQ(payloads[1], "2{}");
}

// ---------------------------------------------------------------- ends

TEST(TtydEnding, ClientLeavingEndsTheCommand) {
  struct Row {
    std::string how;      // client command that ends the connection
    std::string command;  // the command served
  };
  const Row rows[] = {
      {"CLOSE 1000", "echo PID:$$; exec sleep 1000"},
      {"END", "echo PID:$$; exec sleep 1000"},
      // A command that ignores the hang-up is killed after its grace time.
      {"CLOSE 1000", "trap '' HUP; echo PID:$$; while :; do sleep 0.1; done"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.how + " / " + r.command);
    // Each row has its own server, so a command left over from one row cannot affect the next.
    Sandbox sb;
    TtydServer server({"sh", "-c", r.command});
    Client c(server);
    c.Init(80, 24);
    pid_t pid = c.CommandPid();
    ASSERT_GT(pid, 0) << c.output;
    // Shows that the command was running before the client left; otherwise its absence afterwards
    // would prove nothing.
    ASSERT_TRUE(Alive(pid));
    c.Command(r.how);
    // Gone and reaped: a zombie would still answer kill(pid, 0).
    EXPECT_TRUE(WaitFor([&] { return !Alive(pid); }, 5000));
    if (r.how.rfind("CLOSE", 0) == 0) {
      ASSERT_TRUE(c.Closed());
      EXPECT_EQ(c.close_code, "1000");  // the closing handshake is answered
    }
  }
}

TEST(TtydEnding, CommandExitCutsTheConnectionWithoutACloseFrame) {
  Sandbox sb;
  TtydServer server({"sh", "-c", "echo bye; sleep 0.3"});
  Client c(server);
  c.Init(80, 24);
  ASSERT_TRUE(c.Closed());
  EXPECT_EQ(c.close_code, "1006");  // ws's code for a connection that ended without a close frame
  // The server goes on serving new clients.
  Client again(server);
  EXPECT_EQ(again.Ready(), "open tty");
}

TEST(TtydEnding, CommandExitIsNoticedWhileABackgroundJobHoldsTheTerminal) {
  Sandbox sb;
  // The background sleep keeps the terminal open after sh has exited.
  TtydServer server({"sh", "-c", "sleep 30 & echo started"});
  Client c(server);
  c.Init(80, 24);
  // With the terminal held open, the server gets no end of file from it and has to notice the exit
  // of sh itself. The 5 s limit is well below the 30 s of the background sleep.
  ASSERT_TRUE(c.Closed(5000));
  EXPECT_EQ(c.close_code, "1006");
}

TEST(TtydEnding, ServerStopEndsRunningCommands) {
  Sandbox sb;
  // An ignored HUP stays ignored in the programs sh starts, so the hang-up alone does not end this
  // loop; the server has to kill it.
  TtydServer server({"sh", "-c", "trap '' HUP; echo PID:$$; while :; do sleep 0.1; done"});
  Client c(server);
  c.Init(80, 24);
  pid_t pid = c.CommandPid();
  ASSERT_GT(pid, 0);
  // Returns once the server has exited and been reaped, so what is checked next is the state it
  // left behind.
  server.Stop(SIGTERM);
  // Test programs are child subreapers, so the orphaned command is ours to
  // reap once the server has ended it; a zombie left unreaped would look alive.
  EXPECT_TRUE(WaitFor([&] {
    waitpid(pid, nullptr, WNOHANG);
    return !Alive(pid);
  }, 5000));
}

// ---------------------------------------------------------------- hostile clients

// A client that (unlike ws) sends whatever close code and frame it is told
// to: raw frames of the project's codec over a Beast connection.
struct RawClient {
  // Empty when the dial failed. The constructor has then recorded a failure, and the table tests
  // skip the row.
  std::optional<testsupport::WsClient> c;
  explicit RawClient(const TtydServer& server) {
    auto r = testsupport::WsClient::Dial("127.0.0.1:" + server.Port(), "/ws", {.protocol = "tty"});
    if (r) c = std::move(*r);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
  }
  // A frame as a client puts it on the wire: final and masked.
  errors::Status SendFrame(uint8_t opcode, const std::string& payload) {
    // Clients must mask their frames, but any key will do; a fixed one gives the same bytes on
    // each run.
    const uint8_t key[4] = {0x5a, 0x13, 0xc7, 0x08};
    return c->SendRaw(websocket::EncodeFrame(opcode, payload, key));
  }
  // The code of the server's close frame, skipping other frames; 0 when the
  // connection ended without one, -1 when the frame carried no code.
  int CloseCode() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    for (;;) {
      auto m = c->Read(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      // A read that fails by running out of time counts as no close frame too, so 0 covers both.
      if (!m) return 0;
      if (m->kind != testsupport::WsMessage::kClose) continue;
      // 1005 is reserved for "no code present" and may not be sent in a frame, so it cannot be
      // confused with a code the server chose.
      return m->close_code == 1005 ? -1 : m->close_code;
    }
  }
};

std::string closePayload(int code) {
  // The code goes in network byte order: 1000 is 0x03E8 and becomes the bytes 0x03 0xE8.
  return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
}

TEST(TtydProtocolErrors, AnsweredWithStandardCloseCodes) {
  Sandbox sb;
  TtydServer server({"sh", "-c", "sleep 30"});
  const std::string init = R"({"AuthToken":"","columns":80,"rows":24})";
  struct Row {
    const char* what;
    // False where the frame itself stands in for the init object, or where the close comes before
    // any init.
    bool initFirst;
    uint8_t opcode;
    std::string payload;
    int want;
  };
  // Permitted close codes are echoed, and a close without a code gets 1000. Codes outside the
  // permitted ranges, and a body too short for the two-byte code, give 1002. For a bad init the
  // first byte decides: text opening like an object but not parsing gives 1007, anything else
  // 1003.
  const Row rows[] = {
      {"close 1000", true, websocket::kOpClose, closePayload(1000), 1000},
      {"close 4001", true, websocket::kOpClose, closePayload(4001), 4001},
      {"close without code", true, websocket::kOpClose, "", 1000},
      {"close 999", false, websocket::kOpClose, closePayload(999), 1002},
      {"close 1005", true, websocket::kOpClose, closePayload(1005), 1002},
      {"close 1006", true, websocket::kOpClose, closePayload(1006), 1002},
      {"close 2999", true, websocket::kOpClose, closePayload(2999), 1002},
      {"close 5000", true, websocket::kOpClose, closePayload(5000), 1002},
      {"close of one byte", true, websocket::kOpClose, "\x03", 1002},
      {"close reason not utf-8", true, websocket::kOpClose, closePayload(1000) + "\xff", 1007},
      {"init not json", false, websocket::kOpText, "{columns:80", 1007},
      {"init a word", false, websocket::kOpText, "hello", 1003},
      {"init binary junk", false, websocket::kOpBinary, std::string("\x00\x01", 2), 1003},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    RawClient c(server);
    if (!c.c) continue;
    if (row.initFirst) {
      ASSERT_TRUE(c.c->SendText(init));
    }
    ASSERT_TRUE(c.SendFrame(row.opcode, row.payload));
    EXPECT_EQ(c.CloseCode(), row.want);
  }
}

// Frames the protocol forbids, written as they are on the wire (masked, as
// from a client), fail the connection with 1002; one over the size limit
// with 1009, on its header alone.
TEST(TtydProtocolErrors, ForbiddenFramesFailTheConnection) {
  Sandbox sb;
  TtydServer server({"sh", "-c", "sleep 30"});
  // Builds a valid masked text frame and then overwrites its first byte, which holds the final
  // flag, the reserved bits and the opcode. Masking covers just the payload, so the rest of the
  // frame stays correct.
  auto frame = [](uint8_t first, const std::string& payload) {
    const uint8_t key[4] = {7, 1, 9, 3};
    std::string f = websocket::EncodeFrame(websocket::kOpText, payload, key);
    f[0] = static_cast<char>(first);
    return f;
  };
  // 0x82 is a final binary frame. 0xff sets the mask bit and the length 127, which says that the
  // real length follows in eight bytes.
  std::string tooBig = "\x82\xff";
  // Writes a length one above the limit, highest byte first. No payload follows, so a server that
  // waited for it would not answer.
  for (int s = 56; s >= 0; s -= 8) tooBig += static_cast<char>(((websocket::kMaxPayloadBytes + 1) >> s) & 0xFF);
  tooBig += "abcd";  // the masking key
  struct Row {
    const char* what;
    std::string raw;
    int want;
  };
  // The first byte makes each case: 0xC1 is a final text frame with RSV1 set, 0x80 a final
  // continuation, 0x01 a text frame without the final flag, 0x85 opcode 5, and 0x08 a close
  // without the final flag.
  const Row rows[] = {
      {"RSV1 without an extension", frame(0xC1, "{}"), 1002},
      {"continuation without a start", frame(0x80, "{}"), 1002},
      {"new message inside a fragmented one", frame(0x01, "{") + frame(0x81, "}"), 1002},
      {"unknown opcode", frame(0x85, ""), 1002},
      {"fragmented close", frame(0x08, ""), 1002},
      {"frame over the limit", tooBig, 1009},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    RawClient c(server);
    if (!c.c) continue;
    ASSERT_TRUE(c.c->SendRaw(row.raw));
    EXPECT_EQ(c.CloseCode(), row.want);
  }
}

// Sizes from outside may be any number: out of range is no size at all.
TEST(TtydProtocolErrors, HugeSizesAreIgnored) {
  Sandbox sb;
  TtydServer server({"sh", "-c", kSizeLoop});
  Client c(server);
  // Neither number is a usable size, so the terminal starts at the default of 24 by 80, as if none
  // had been given.
  c.Text(R"({"AuthToken":"","columns":1e30,"rows":-1e300})");
  ASSERT_TRUE(c.OutputHas("24 80\r\n")) << c.output;
  // The row count is 2^64 - 1. Ignoring this frame must not end the connection, which the valid
  // resize after it shows.
  c.Text(R"(1{"columns":1e30,"rows":18446744073709551615})");
  c.Text(R"(1{"columns":90,"rows":20})");
  ASSERT_TRUE(c.OutputHas("20 90\r\n")) << c.output;
  EXPECT_TRUE(c.close_code.empty());
}

// Connections that hold a thread without doing their part are cut: an
// unfinished handshake, a WebSocket without its init object.
TEST(TtydLimits, SlowClientsAreCut) {
  Sandbox sb;
  TtydServer server({"sh", "-c", "sleep 30"});
  auto start = std::chrono::steady_clock::now();
  // Completes the handshake and then stays silent. It opens first, so its time runs while the
  // other connection is being waited for.
  RawClient quiet(server);
  int half = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(server.Port())));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(half, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // The blank line that ends the headers is missing, so the server goes on waiting for the rest of
  // the request.
  std::string partial = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  ASSERT_EQ(write(half, partial.data(), partial.size()), static_cast<ssize_t>(partial.size()));
  char buf[256];
  pollfd p{half, POLLIN, 0};
  // poll also reports a socket as readable when the other side has closed it, which is what is
  // awaited here.
  ASSERT_EQ(poll(&p, 1, 9000), 1) << "the unfinished request is still held";
  // 0 is an orderly close and -1 a reset; either means the connection was cut. A positive count
  // would mean the server had sent an answer.
  EXPECT_LE(read(half, buf, sizeof buf), 0);
  close(half);
  EXPECT_EQ(quiet.CloseCode(), 1008);
  // Both limits run side by side, so one bound covers the two. It is below the 15 s that CloseCode
  // would wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(14));
}

}  // namespace
}  // namespace orvane::ttyserver
