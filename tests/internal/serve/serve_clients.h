// The clients the end-to-end tests of `orvane serve` drive it with: plain
// HTTP calls, a relay's publishing connection (Beast's WebSocket client, as
// the relay's), Node `ws` viewers, and a fixture with a server of its own.
#pragma once

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "httpc/httpc.h"
#include "internal/serve/screen.h"
#include "internal/serve/serve.h"
#include "internal/util/util.h"
#include "jsonutil/jsonutil.h"
#include "serve_process.h"
#include "support/base64.h"
#include "support/peer.h"
#include "support/sandbox.h"
#include "support/ws_client.h"

namespace orvane::serve::testing {

using jsonutil::json;
using testsupport::Peer;
using testsupport::Sandbox;

struct Reply {
  long status = 0;
  std::string body;
  json j;
};

inline Reply call(const std::string& url, const std::string& method = "GET", const std::string& body = "",
           httpc::Headers headers = {}) {
  httpc::Request req;
  req.method = method;
  req.url = url;
  req.body = body;
  req.headers = std::move(headers);
  if (method == "POST") req.headers.emplace_back("Content-Type", "application/json");
  req.timeout = std::chrono::seconds(10);
  auto resp = httpc::Do(req);
  Reply r;
  if (!resp) return r;
  r.status = resp->status;
  r.body = resp->body;
  if (auto j = jsonutil::Parse(r.body)) r.j = *j;
  return r;
}

// A relay's connection for one pane.
struct Publisher {
  std::optional<testsupport::WsClient> conn;

  static Publisher Open(const std::string& host, const std::string& stream, const std::string& pane = "main") {
    Publisher p;
    auto c = testsupport::WsClient::Dial(host, "/api/lives/broadcast/ws?streamId=" + stream + "&paneId=" + pane +
                                                   "&token=anything");
    if (c) p.conn = std::move(*c);
    return p;
  }
  void Output(const std::string& bytes) { ASSERT_TRUE(conn->SendBinary("0" + bytes)); }
  void Text(const std::string& text) { ASSERT_TRUE(conn->SendText(text)); }
  // The next text message, or "" after timeout_ms (which ends the connection).
  std::string ReadText(int timeout_ms = 5000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      auto m = conn->Read(left);
      if (!m || m->kind == testsupport::WsMessage::kClose) return "";
      if (m->kind == testsupport::WsMessage::kText) return m->payload;
    }
  }
};

// A Node viewer (tests/peers/serve-viewer.js) of one pane.
struct Viewer {
  std::unique_ptr<Peer> peer;

  // local: a loopback address of its own (127.0.0.N) to connect from.
  Viewer(const ServeProcess& s, const std::string& stream, const std::string& pane = "main",
         const std::string& local = "") {
    std::vector<std::string> args = {"ws://" + s.Host() + "/api/lives/view/ws?streamId=" + stream + "&paneId=" + pane};
    if (!local.empty()) args.push_back(local);
    peer = std::make_unique<Peer>("serve-viewer.js", args);
  }
  bool Open() const { return peer->Ready() == "open"; }
  // The next printed line that starts with prefix (others are skipped), without the prefix.
  std::string Next(const std::string& prefix, int timeout_ms = 5000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
      std::string line = peer->ReadLine(timeout_ms);
      if (line.starts_with(prefix)) return line.substr(prefix.size());
      if (line.empty()) break;
    }
    return "";
  }
  // The next text message of the given type, decoded.
  json NextOfType(const std::string& type, int timeout_ms = 5000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
      std::string text = Next("TEXT ", timeout_ms);
      if (text.empty()) break;
      auto j = jsonutil::Parse(text);
      if (j && jsonutil::String(*j, "type") == type) return *j;
    }
    return {};
  }
  // Waits for a viewer count of n.
  bool Viewers(int n) {
    for (int i = 0; i < 20; ++i) {
      json j = NextOfType("viewers");
      if (j.empty()) return false;
      if (jsonutil::Int(j, "count") == n) return true;
    }
    return false;
  }
  void Send(const std::string& text) { peer->WriteLine("TEXT " + testsupport::B64(text)); }
  // (bytes, sha256) of the output since the last screen.
  std::string Sum() {
    peer->WriteLine("SUM");
    return Next("OUTPUT ");
  }
  // The output since the last screen.
  std::string Tail() {
    peer->WriteLine("TAIL");
    return testsupport::Unb64(Next("TAIL ", 10000));
  }
};

// A TCP connection to "a.b.c.d:port", or -1.
inline int dialTcp(const std::string& host) {
  const auto colon = host.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(host.substr(colon + 1))));
  if (inet_pton(AF_INET, host.substr(0, colon).c_str(), &sa.sin_addr) != 1) return -1;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Whether the server ends the connection within timeout_ms (whatever it
// sends before).
inline bool EndsWithin(int fd, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(std::clamp<int64_t>(left.count(), 0, 20))) > 0) {
      char buf[4096];
      if (read(fd, buf, sizeof buf) <= 0) return true;
    }
    if (left.count() <= 0) return false;
  }
}

// The first IPv4 address of this machine that is not a loopback address.
inline std::string NonLoopbackAddress() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  std::string found;
  for (ifaddrs* a = list; a && found.empty(); a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, buf, sizeof buf);
    if (!IsLoopbackPeer(buf)) found = buf;
  }
  freeifaddrs(list);
  return found;
}

inline std::string sumOf(const std::string& bytes) {
  return std::to_string(bytes.size()) + " " + util::SHA256Hex(bytes);
}

class ServeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    Prepare();
    Start();
  }
  // The page's files and the data directory's name, for a test that puts
  // something in place before the server starts.
  void Prepare() {
    web_ = sb_.Path("web");
    sb_.WriteFile("web/viewer.html", "<html>the viewer page</html>\n");
    sb_.WriteFile("web/viewer.js", "console.log('viewer');\n");
    data_ = sb_.Path("data");
  }
  void Start() {
    server_ = std::make_unique<ServeProcess>(
        std::vector<std::string>{"--listen", "127.0.0.1:0", "--data", data_, "--web", web_});
    ASSERT_FALSE(server_->Host().empty()) << "printed: " << server_->Line();
  }
  std::string url(const std::string& path) const { return server_->URL(path); }
  // Registers a stream as orvane's stream start does; returns the PIN.
  std::string startStream(const std::string& id) {
    Reply r = call(url("/api/lives/session-event"), "POST", R"({"event":"start","streamId":")" + id + "\"}");
    EXPECT_EQ(r.status, 200) << r.body;
    return jsonutil::String(r.j, "pin");
  }

  Sandbox sb_;
  std::string web_;
  std::string data_;
  std::unique_ptr<ServeProcess> server_;
};


}  // namespace orvane::serve::testing
