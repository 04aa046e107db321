// `orvane serve` bounded under floods and honest about its disk: caps on
// streams, panes, chat lines and long answers; a full disk answered with
// errors and recovered from; private files; the descriptor limit.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "internal/serve/limits.h"
#include "internal/serve/serve.h"
#include "serve_clients.h"
#include "full_disk.h"

namespace orvane::serve {
namespace {

using jsonutil::json;
using testing::call;
using testing::Publisher;
using testing::Reply;
using testing::ServeFixture;
using testing::ServeProcess;
using testsupport::Peer;
using testsupport::Sandbox;
using testsupport::WaitFor;

Reply post(const ServeProcess& s, const std::string& path, const json& body) {
  return call(s.URL(path), "POST", body.dump());
}

class Limits : public ServeFixture {};

TEST_F(Limits, LiveStreamsAndPanesAreCapped) {
  for (size_t i = 0; i < kMaxLiveStreams; ++i)
    ASSERT_EQ(post(*server_, "/api/lives/session-event", {{"event", "start"}, {"streamId", "s" + std::to_string(i)}})
                  .status,
              200)
        << i;
  Reply over = post(*server_, "/api/lives/session-event", {{"event", "start"}, {"streamId", "one-too-many"}});
  EXPECT_EQ(over.status, 429) << over.body;
  EXPECT_NE(jsonutil::String(over.j, "error").find("too many live streams"), std::string::npos) << over.body;
  // A relay alone cannot make one either.
  EXPECT_FALSE(testsupport::WsClient::Dial(server_->Host(), "/api/lives/broadcast/ws?streamId=by-relay&paneId=main"));
  // An ended stream makes room.
  ASSERT_EQ(post(*server_, "/api/lives/session-event", {{"event", "end"}, {"streamId", "s0"}}).status, 200);
  EXPECT_EQ(post(*server_, "/api/lives/session-event", {{"event", "start"}, {"streamId", "one-too-many"}}).status, 200);

  std::vector<Publisher> panes;
  for (size_t i = 0; i < kMaxPanesPerStream; ++i) {
    panes.push_back(Publisher::Open(server_->Host(), "s1", i == 0 ? "main" : "p" + std::to_string(i)));
    ASSERT_TRUE(panes.back().conn) << i;
  }
  auto extra = testsupport::WsClient::Dial(server_->Host(), "/api/lives/broadcast/ws?streamId=s1&paneId=extra");
  ASSERT_FALSE(extra);
  EXPECT_NE(extra.error().message.find("429"), std::string::npos) << extra.error().message;
  // A pane that is there already may always come back.
  EXPECT_TRUE(testsupport::WsClient::Dial(server_->Host(), "/api/lives/broadcast/ws?streamId=s1&paneId=p3"));
}

// A long timeline comes in pages: a reader that stops reading holds one page
// at most, and a reader that follows "next" gets every record once, in order.
TEST_F(Limits, TheTimelineComesInBoundedPages) {
  startStream("long");
  const std::string filler(100 << 10, 'x');
  for (int i = 0; i < 12; ++i)
    ASSERT_EQ(post(*server_, "/api/lives/metadata",
                   {{"streamId", "long"}, {"type", "metadata"}, {"subtype", "plan"}, {"n", i}, {"planMarkdown", filler}})
                  .status,
              200);
  std::vector<int> seen;
  uint64_t after = 0;
  for (int pages = 0; pages < 20; ++pages) {
    Reply page = call(url("/api/lives/long/timeline?after=" + std::to_string(after)));
    ASSERT_EQ(page.status, 200);
    EXPECT_LE(page.body.size(), kTimelinePageBytes + 1024) << "page " << pages;
    for (const auto& r : page.j["records"]) seen.push_back(r["n"].get<int>());
    if (!page.j["more"].get<bool>()) break;
    after = page.j["next"].get<uint64_t>();
  }
  std::vector<int> want(12);
  for (int i = 0; i < 12; ++i) want[i] = i;
  EXPECT_EQ(seen, want);
  EXPECT_EQ(call(url("/api/lives/long/timeline?after=-1")).status, 400);
  EXPECT_EQ(call(url("/api/lives/long/timeline?after=99999999999999999999")).status, 400);
}

// A chat member may join only a stream that exists, talk at a line a second
// (a burst of five), and is closed when it keeps on flooding.
TEST_F(Limits, ChatFloodsAreRefusedThenClosed) {
  startStream("talk");
  Peer member("ws-client.js", {"ws://" + server_->Host() + "/api/lives/chat/ws"});
  ASSERT_EQ(member.Ready(), "open -");
  auto frame = [&](const json& j) { member.WriteLine("TEXT " + testsupport::B64(j.dump())); };
  // Reads the member's messages until quiet: (lines heard, refusals, close code).
  auto drain = [&] {
    int lines = 0, refusals = 0;
    std::string closed, last_error;
    for (std::string line; !(line = member.ReadLine(700)).empty();) {
      if (line.starts_with("CLOSE ")) closed = line.substr(6);
      if (!line.starts_with("MSG text ")) continue;
      auto j = jsonutil::Parse(testsupport::Unb64(line.substr(9)));
      if (!j) continue;
      if (jsonutil::String(*j, "type") == "chat") ++lines;
      if (jsonutil::String(*j, "type") == "error") {
        ++refusals;
        last_error = jsonutil::String(*j, "message");
      }
    }
    return std::make_tuple(lines, refusals, closed, last_error);
  };
  frame({{"type", "join"}, {"username", "flood"}, {"streamId", "no-such-stream"}});
  auto [l0, r0, c0, e0] = drain();
  EXPECT_EQ(r0, 1);
  EXPECT_EQ(e0, "unknown stream");
  frame({{"type", "join"}, {"username", "flood"}, {"streamId", "talk"}});
  for (int i = 0; i < 10; ++i) frame({{"type", "chat"}, {"text", "line " + std::to_string(i)}});
  auto [l1, r1, c1, e1] = drain();
  EXPECT_EQ(l1, kChatBurst);
  EXPECT_EQ(r1, 10 - kChatBurst);
  EXPECT_EQ(e1, "too many chat lines: one a second");
  EXPECT_EQ(c1, "");
  for (int i = 0; i < kChatRefusalsBeforeClose; ++i) frame({{"type", "chat"}, {"text", "more"}});
  auto [l2, r2, c2, e2] = drain();
  EXPECT_EQ(c2, "1008");
  EXPECT_LE(l2, 1);
}

// A full data directory: every call that cannot be stored is answered with
// an error, /healthz says so, and once space returns the server writes again
// by itself; after a restart every record it answered 200 for is there.
TEST(LimitsDisk, AFullDiskIsAnsweredWithErrorsAndRecoveredFrom) {
  if (geteuid() != 0)
    GTEST_SKIP() << "a real full disk needs a tmpfs, which only root mounts; the store's tests cover a full disk "
                    "with a stand-in";
  Sandbox sb;
  auto disk = Tmpfs::Mount(sb.Path("disk"), 4 << 20);
  ASSERT_TRUE(disk) << "cannot mount a tmpfs as root: " << disk.error().message;
  const std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--data", sb.Path("disk/data")};
  auto server = std::make_unique<ServeProcess>(args);
  ASSERT_FALSE(server->Host().empty()) << server->Line();
  ASSERT_EQ(post(*server, "/api/lives/session-event", {{"event", "start"}, {"streamId", "full"}}).status, 200);
  std::vector<int> stored;
  auto record = [&](int n) {
    return post(*server, "/api/lives/metadata",
                {{"streamId", "full"}, {"type", "metadata"}, {"subtype", "plan"}, {"n", n}, {"planMarkdown", std::string(2000, 'p')}});
  };
  ASSERT_EQ(record(0).status, 200);
  stored.push_back(0);

  ASSERT_TRUE((*disk)->Fill());
  int n = 1;
  Reply refused;
  for (; n < 400; ++n) {
    refused = record(n);
    if (refused.status == 200) stored.push_back(n);
    else break;
  }
  ASSERT_EQ(refused.status, 507) << "no write was refused on a full disk: " << refused.body;
  EXPECT_NE(jsonutil::String(refused.j, "error").find("cannot store"), std::string::npos) << refused.body;
  Reply health = call(server->URL("/healthz"));
  EXPECT_EQ(health.status, 503) << health.body;
  EXPECT_EQ(health.j["store"]["ok"], false) << health.body;

  (*disk)->Free();
  ASSERT_TRUE(WaitFor([&] { return call(server->URL("/healthz")).status == 200; }, 10000));
  ASSERT_EQ(record(++n).status, 200);
  stored.push_back(n);

  ASSERT_EQ(server->Stop(), 0);
  server = std::make_unique<ServeProcess>(args);
  ASSERT_FALSE(server->Host().empty()) << server->Line();
  std::vector<int> kept;
  const Reply timeline = call(server->URL("/api/lives/full/timeline"));
  for (const auto& r : timeline.j["records"]) kept.push_back(r["n"].get<int>());
  EXPECT_EQ(kept, stored) << timeline.body;
  EXPECT_EQ(call(server->URL("/api/lives/full")).j["state"], "interrupted");
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The data holds PIN hashes, join keys and chat: only its owner reads it.
TEST(LimitsFiles, TheDataIsTheOwnersAlone) {
  Sandbox sb;
  const std::string data = sb.Path("data");
  ASSERT_EQ(mkdir(data.c_str(), 0755), 0);
  ASSERT_EQ(chmod(data.c_str(), 0755), 0);
  ServeProcess server({"--listen", "127.0.0.1:0", "--data", data});
  ASSERT_FALSE(server.Host().empty()) << server.Line();
  ASSERT_EQ(call(server.URL("/api/lives/session-event"), "POST", R"({"event":"start","streamId":"m"})").status, 200);
  EXPECT_EQ(modeOf(data), 0700u);
  for (const char* f : {"/server.db", "/server.db-wal", "/server.db-shm"}) EXPECT_EQ(modeOf(data + f), 0600u) << f;
}

int64_t cpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string f;
  int64_t utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stoll(f);
    if (i == 15) stime = std::stoll(f);
  }
  return utime + stime;
}

// With a small descriptor limit the server fills its connection cap, below
// the limit, and closes any connection over it at once; it neither spins nor
// keeps clients waiting, and takes connections again when some close.
TEST(LimitsDescriptors, AtTheCapConnectionsAreClosedAtOnceAndNothingSpins) {
  Sandbox sb;
  ServeProcess server({"--listen", "127.0.0.1:0", "--data", sb.Path("data")},
                      {"sh", "-c", "ulimit -n 256 && exec \"$0\" \"$@\""});
  ASSERT_FALSE(server.Host().empty()) << server.Line();
  // More connections than the server has descriptors, all at once.
  std::vector<int> all;
  for (int i = 0; i < 300; ++i) {
    all.push_back(testing::dialTcp(server.Host()));
    ASSERT_GE(all.back(), 0) << i;
  }
  // The server closes what is over its cap as it accepts it.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::vector<int> open;
  int ended = 0;
  for (int fd : all) {
    if (testing::EndsWithin(fd, 0)) {
      ++ended;
      close(fd);
    } else {
      open.push_back(fd);
    }
  }
  EXPECT_GT(open.size(), 100u) << "closed too soon";
  EXPECT_LT(open.size(), 256u) << "the server took more connections than it has descriptors";
  EXPECT_EQ(open.size() + ended, all.size());
  // Over the cap, and for a while: no core spins.
  const int64_t before = cpuTicks(server.Pid());
  std::vector<int> more;
  for (int i = 0; i < 20; ++i) {
    int fd = testing::dialTcp(server.Host());
    EXPECT_TRUE(testing::EndsWithin(fd, 2000)) << "a client over the cap was kept waiting";
    more.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_LT(cpuTicks(server.Pid()) - before, sysconf(_SC_CLK_TCK) / 2) << "the server spun at the cap";
  for (int fd : more) close(fd);
  // Room again once some go.
  for (int i = 0; i < 10; ++i) close(open[i]);
  EXPECT_TRUE(WaitFor([&] { return call(server.URL("/api/lives")).status == 200; }, 5000));
  for (size_t i = 10; i < open.size(); ++i) close(open[i]);
}

// One address other than loopback may hold only so many connections; the
// owner's own calls from loopback still get in.
TEST(LimitsDescriptors, OneAddressHoldsOnlySoManyConnections) {
  Sandbox sb;
  const std::string address = testing::NonLoopbackAddress();
  if (address.empty()) GTEST_SKIP() << "this machine has no non-loopback IPv4 address to connect from";
  ServeProcess server({"--listen", "0.0.0.0:0", "--data", sb.Path("data"), "--max-per-address", "3"});
  ASSERT_FALSE(server.Host().empty()) << server.Line();
  const std::string port = server.Host().substr(server.Host().rfind(':') + 1);
  std::vector<int> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(testing::dialTcp(address + ":" + port));
    EXPECT_FALSE(testing::EndsWithin(held.back(), 200)) << i;
  }
  const int over = testing::dialTcp(address + ":" + port);
  EXPECT_TRUE(testing::EndsWithin(over, 2000));
  close(over);
  EXPECT_EQ(call("http://127.0.0.1:" + port + "/api/lives/session-event", "POST", R"({"event":"start","streamId":"own"})")
                .status,
            200);
  close(held[0]);
  EXPECT_TRUE(WaitFor([&] {
    const int again = testing::dialTcp(address + ":" + port);
    const bool kept = !testing::EndsWithin(again, 100);
    close(again);
    return kept;
  }, 3000));
  for (size_t i = 1; i < held.size(); ++i) close(held[i]);
}

}  // namespace
}  // namespace orvane::serve
