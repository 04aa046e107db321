// The clients an end-to-end test of `orvane serve` drives it with: plain
// HTTP calls (httpc), a relay's publisher connection (the project's
// WebSocket client) and a Node `ws` viewer (tests/peers/serve-viewer.js).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "httpc/httpc.h"
#include "internal/serve/app.h"
#include "jsonutil/jsonutil.h"
#include "serve_process.h"
#include "support/base64.h"
#include "support/peer.h"
#include "websocket/websocket.h"

namespace orvane::serve::testing {

using jsonutil::json;
using testsupport::Peer;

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

// A relay's connection for one pane, with the project's WebSocket client.
struct Publisher {
  websocket::ConnPtr conn;
  std::shared_ptr<websocket::Reader> reader;

  static Publisher Open(const std::string& host, const std::string& stream, const std::string& pane = "main") {
    Publisher p;
    auto c = websocket::Connect(host, "/api/lives/broadcast/ws?streamId=" + stream + "&paneId=" + pane +
                                          "&token=anything");
    if (!c) return p;
    p.conn = *c;
    p.reader = std::make_shared<websocket::Reader>(p.conn);
    return p;
  }
  void Output(const std::string& bytes) { ASSERT_TRUE(websocket::SendBinary(*conn, "0" + bytes)); }
  void Text(const std::string& text) { ASSERT_TRUE(websocket::SendText(*conn, text)); }
  // The next text frame, or "" after timeout_ms.
  std::string ReadText(int timeout_ms = 5000) {
    conn->SetDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms));
    for (;;) {
      auto f = websocket::ReadFrame(*reader);
      if (!f) return "";
      if (f->opcode == websocket::kOpText) return f->payload;
    }
  }
};

// A Node viewer (tests/peers/serve-viewer.js) of one pane.
struct Viewer {
  std::unique_ptr<Peer> peer;

  Viewer(const ServeProcess& s, const std::string& stream, const std::string& pane = "main") {
    peer = std::make_unique<Peer>("serve-viewer.js", std::vector<std::string>{
        "ws://" + s.Host() + "/api/lives/view/ws?streamId=" + stream + "&paneId=" + pane});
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

inline std::string sumOf(const std::string& bytes) {
  return std::to_string(bytes.size()) + " " + SHA256Hex(bytes);
}

}  // namespace orvane::serve::testing
