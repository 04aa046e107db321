#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <dirent.h>
#include <optional>
#include <thread>

#include "control_fixture.h"
#include "internal/types/events.h"
#include "support/sandbox.h"

namespace orvane::control::testing {
namespace {

// A raw HTTP/1.1 client of /events that reads the chunked body itself, so a
// test decides exactly when it reads and when it leaves.
class EventClient {
 public:
  explicit EventClient(const std::string& sock) {
    fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ADD_FAILURE() << "connect: " << std::strerror(errno);
      return;
    }
    std::string req = "GET /events HTTP/1.1\r\nHost: localhost\r\nAccept: text/event-stream\r\n\r\n";
    if (write(fd_, req.data(), req.size()) != static_cast<ssize_t>(req.size()))
      ADD_FAILURE() << "write failed";
  }
  ~EventClient() { Close(); }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  // The status line and headers; empty when they did not come in time.
  std::string Head(std::chrono::milliseconds d = 3s) {
    auto deadline = std::chrono::steady_clock::now() + d;
    while (head_.empty()) {
      size_t end = raw_.find("\r\n\r\n");
      if (end != std::string::npos) {
        head_ = raw_.substr(0, end + 2);
        raw_.erase(0, end + 4);
        break;
      }
      if (!fill(deadline)) break;
    }
    return head_;
  }

  // The next event block without its blank line ("data: {...}" or
  // ": keepalive"); nullopt when none came in time or the stream ended.
  std::optional<std::string> Next(std::chrono::milliseconds d = 3s) {
    auto deadline = std::chrono::steady_clock::now() + d;
    if (Head(d).empty()) return std::nullopt;
    for (;;) {
      dechunk();
      size_t end = body_.find("\n\n");
      if (end != std::string::npos) {
        std::string block = body_.substr(0, end);
        body_.erase(0, end + 2);
        return block;
      }
      if (ended_ || !fill(deadline)) return std::nullopt;
    }
  }

  // True when the server ended the response (last chunk or closed socket).
  bool Ended(std::chrono::milliseconds d = 3s) {
    auto deadline = std::chrono::steady_clock::now() + d;
    for (;;) {
      dechunk();
      if (ended_) return true;
      if (!fill(deadline)) return ended_;
    }
  }

 private:
  bool fill(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || fd_ < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    ssize_t n = read(fd_, buf, sizeof buf);
    if (n <= 0) {
      ended_ = true;
      return false;
    }
    raw_.append(buf, n);
    return true;
  }

  void dechunk() {
    if (head_.empty()) return;
    for (;;) {
      size_t eol = raw_.find("\r\n");
      if (eol == std::string::npos) return;
      size_t len = std::stoul(raw_.substr(0, eol), nullptr, 16);
      if (len == 0) {
        ended_ = true;
        return;
      }
      if (raw_.size() < eol + 2 + len + 2) return;
      body_ += raw_.substr(eol + 2, len);
      raw_.erase(0, eol + 2 + len + 2);
    }
  }

  int fd_ = -1;
  std::string raw_, head_, body_;
  bool ended_ = false;
};

size_t subscribers(types::SharedStatus& s) {
  std::lock_guard<std::mutex> lk(s.EventSubMu);
  return s.EventSubscribers.size();
}

bool hasHeader(const std::string& head, const std::string& line) {
  return head.find("\r\n" + line + "\r\n") != std::string::npos;
}

TEST_F(ControlServerTest, EventsStartWithInitThenRelayEventLines) {
  {
    types::StatusView v;
    v.StreamID = "abc123";
    v.Phase = types::Phase::kLive;
    v.Viewers = 3;
    v.Uptime = "45s";
    v.Panes = std::vector<types::PaneStatus>{{"main", "Main", true}};
    status_.Publish(v);
  }
  EventClient c(ControlSocketPath());
  std::string head = c.Head();
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
  EXPECT_TRUE(hasHeader(head, "Content-Type: text/event-stream")) << head;
  EXPECT_TRUE(hasHeader(head, "Cache-Control: no-cache")) << head;
  EXPECT_EQ(c.Next(),
            R"(data: {"failed":[],"metadataDropped":0,"panes":[{"paneId":"main","name":"Main","active":true}],)"
            R"("pendingImages":0,"phase":"live","pinCode":"","reconnecting":[],"redact":true,"redactions":0,)"
            R"("streamId":"abc123","type":"init","uptime":"45s","url":"","viewers":3})");

  status_.BroadcastEvent(types::PhaseEvent("live", "abc123"));
  status_.BroadcastEvent(types::ErrorEvent("say \"no\""));
  EXPECT_EQ(c.Next(), R"(data: {"type":"phase","phase":"live","streamId":"abc123"})");
  EXPECT_EQ(c.Next(), R"(data: {"type":"error","message":"say \"no\""})");
}

TEST_F(ControlServerTest, EventsInitShowsNullPanesBeforeAnyPane) {
  EventClient c(ControlSocketPath());
  EXPECT_EQ(c.Next(),
            R"(data: {"failed":[],"metadataDropped":0,"panes":null,"pendingImages":0,"phase":"menu","pinCode":"",)"
            R"("reconnecting":[],"redact":true,"redactions":0,"streamId":"","type":"init","uptime":"","url":"",)"
            R"("viewers":0})");
}

TEST_F(ControlServerTest, TwoEventClientsAreIndependent) {
  EventClient a(ControlSocketPath()), b(ControlSocketPath());
  ASSERT_TRUE(a.Next().has_value());
  ASSERT_TRUE(b.Next().has_value());
  EXPECT_EQ(subscribers(status_), 2u);

  status_.BroadcastEvent(types::PhaseEvent("starting"));
  EXPECT_EQ(a.Next(), R"(data: {"type":"phase","phase":"starting"})");
  EXPECT_EQ(b.Next(), R"(data: {"type":"phase","phase":"starting"})");

  // One client leaving takes nothing from the other.
  a.Close();
  ASSERT_TRUE(testsupport::WaitFor([&] { return subscribers(status_) == 1; }, 1000));
  status_.BroadcastEvent(types::PaneAddedEvent("pane2", "Pane 2"));
  EXPECT_EQ(b.Next(), R"(data: {"type":"pane_added","paneId":"pane2","name":"Pane 2"})");
}

TEST_F(ControlServerTest, AClientThatLeavesIsUnsubscribedWithinASecond) {
  for (int i = 0; i < 3; ++i) {
    EventClient c(ControlSocketPath());
    ASSERT_TRUE(c.Next().has_value());
    EXPECT_EQ(subscribers(status_), 1u);
    c.Close();
    // Nothing is published meanwhile: the server must notice on its own.
    EXPECT_TRUE(testsupport::WaitFor([&] { return subscribers(status_) == 0; }, 1000))
        << "round " << i;
  }
}

TEST_F(ControlServerTest, EventsKeepAliveBetweenEvents) {
  CleanupControlSocket(std::move(listener_));
  StartServer(ServerOptions{.keepaliveInterval = 200ms});
  EventClient c(ControlSocketPath());
  ASSERT_TRUE(c.Next().has_value());
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(c.Next(), ": keepalive");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms) << "not before the interval";
  status_.BroadcastEvent(types::PhaseEvent("starting"));
  EXPECT_EQ(c.Next(), R"(data: {"type":"phase","phase":"starting"})");
  EXPECT_EQ(c.Next(), ": keepalive");
  EXPECT_EQ(c.Next(), ": keepalive");
}

TEST_F(ControlServerTest, StoppingTheServerEndsOpenEventStreams) {
  EventClient c(ControlSocketPath());
  ASSERT_TRUE(c.Next().has_value());
  auto start = std::chrono::steady_clock::now();
  CleanupControlSocket(std::move(listener_));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(c.Ended(1s));
  EXPECT_EQ(subscribers(status_), 0u);
  EXPECT_NE(access(ControlSocketPath().c_str(), F_OK), 0);
}

TEST_F(ControlServerTest, ASubscriptionClosedElsewhereEndsTheStream) {
  EventClient c(ControlSocketPath());
  ASSERT_TRUE(c.Next().has_value());
  queue::QueuePtr<std::string> q;
  {
    std::lock_guard<std::mutex> lk(status_.EventSubMu);
    ASSERT_EQ(status_.EventSubscribers.size(), 1u);
    q = status_.EventSubscribers.front().lines;
  }
  status_.Unsubscribe(q);
  EXPECT_TRUE(c.Ended(2s));
}

// The threads of this process.
size_t threadCount() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// Voluntary context switches of every thread of this process so far: each
// is a wake-up after a wait.
long wakeUps() {
  long n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::string st = testsupport::ReadFile(std::string("/proc/self/task/") + e->d_name + "/status");
      size_t at = st.find("voluntary_ctxt_switches:");
      if (at != std::string::npos && (at == 0 || st[at - 1] == '\n'))
        n += std::stol(st.substr(at + std::strlen("voluntary_ctxt_switches:")));
    }
    closedir(d);
  }
  return n;
}

// Waiting streams cost nothing while nothing happens: the server's threads
// sleep until a line comes (no looking every so often), and then the line
// goes out at once.
TEST_F(ControlServerTest, WaitingStreamsSleepUntilALineComes) {
  if (access("/proc/self/task", F_OK) != 0) GTEST_SKIP() << "no /proc to count wake-ups in";
  std::vector<std::unique_ptr<EventClient>> streams;
  for (int i = 0; i < 4; ++i) {
    streams.push_back(std::make_unique<EventClient>(ControlSocketPath()));
    ASSERT_TRUE(streams.back()->Next().has_value()) << i;
  }
  std::this_thread::sleep_for(200ms);  // all suspended
  const long before = wakeUps();
  std::this_thread::sleep_for(1500ms);
  // This thread's own sleep is one; a pump looking every 100 ms would be 15.
  // ThreadSanitizer's runtime has a thread of its own that wakes every 100 ms,
  // so in that build only the delivery below is checked; the other builds
  // count.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
  (void)before;
#define ORVANE_WAKE_UPS_NOT_COUNTED
#endif
#endif
#ifndef ORVANE_WAKE_UPS_NOT_COUNTED
  EXPECT_LE(wakeUps() - before, 3) << "the server woke up with nothing to do";
#endif

  types::StatusView v;
  v.Viewers = 9;
  auto published = std::chrono::steady_clock::now();
  status_.Publish(v);
  for (auto& c : streams) {
    auto line = c->Next(1s);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->rfind(R"(data: {"failed":[])", 0), 0u) << *line;
    EXPECT_NE(line->find(R"("type":"status")"), std::string::npos) << *line;
    EXPECT_NE(line->find(R"("viewers":9})"), std::string::npos) << *line;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - published, 300ms);
}

// Open event streams hold no thread of their own and no request waits for
// them: requests from many clients at once are all answered meanwhile, and
// the streams still get their events.
TEST_F(ControlServerTest, OpenEventStreamsHoldNothingUp) {
  const size_t threadsBefore = threadCount();
  std::vector<std::unique_ptr<EventClient>> streams;
  for (int i = 0; i < 8; ++i) {
    streams.push_back(std::make_unique<EventClient>(ControlSocketPath()));
    ASSERT_TRUE(streams.back()->Next().has_value()) << i;
  }
  EXPECT_LE(threadCount(), threadsBefore + 1) << "a thread per stream";

  constexpr int kClients = 24;
  std::vector<int> statuses(kClients, 0);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i)
    clients.emplace_back([&, i] { statuses[i] = Do("GET", i % 2 ? "/status" : "/panes").status; });
  for (auto& t : clients) t.join();
  for (int i = 0; i < kClients; ++i) EXPECT_EQ(statuses[i], 200) << i;

  status_.BroadcastEvent(types::PhaseEvent("live"));
  for (auto& c : streams) EXPECT_EQ(c->Next(), R"(data: {"type":"phase","phase":"live"})");
  EXPECT_EQ(subscribers(status_), 8u);
}

}  // namespace
}  // namespace orvane::control::testing
