// Test helpers: the fake broadcast server (a Node `ws` peer) with its records
// collected in the background, orvane-ttyd run on a free port, and the chat
// on an event loop of its own.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal/broadcast/broadcast.h"
#include "jsonutil/jsonutil.h"
#include "loop/loop.h"
#include "support/base64.h"
#include "support/peer.h"
#include "support/sandbox.h"

namespace orvane::broadcast::testing {

using jsonutil::json;

using testsupport::B64;
using testsupport::Unb64;

class FakeServer {
 public:
  // args go to fake-broadcast.js (canned HTTP answers: --reply, --hang).
  explicit FakeServer(const std::vector<std::string>& args = {})
      : peer_(std::make_unique<testsupport::Peer>("fake-broadcast.js", args)) {
    reader_ = std::thread([this] {
      while (!stop_) {
        std::string line = peer_->ReadLine(100);
        if (line.empty()) continue;
        auto j = jsonutil::Parse(line);
        if (!j) continue;
        std::lock_guard<std::mutex> lk(mu_);
        events_.push_back(*j);
      }
    });
  }
  ~FakeServer() {
    stop_ = true;
    reader_.join();
  }
  std::string Host() const { return "127.0.0.1:" + peer_->Ready(); }
  const std::string& Port() const { return peer_->Ready(); }
  void Command(const std::string& line) { peer_->WriteLine(line); }
  void Text(std::string_view s) { Command("TEXT " + B64(s)); }
  void Binary(std::string_view s) { Command("BINARY " + B64(s)); }

  std::vector<json> Events() {
    std::lock_guard<std::mutex> lk(mu_);
    return events_;
  }
  std::vector<json> Of(const std::string& ev) {
    std::vector<json> out;
    for (auto& e : Events())
      if (e.value("ev", "") == ev) out.push_back(e);
    return out;
  }
  // Text frames that are pane sizes ({"columns":..,"rows":..}).
  std::vector<json> Sizes() {
    std::vector<json> out;
    for (auto& e : Of("text")) {
      auto j = jsonutil::Parse(e.value("data", ""));
      if (j && j->is_object() && j->size() == 2 && j->contains("columns") && j->contains("rows")) out.push_back(e);
    }
    return out;
  }
  // All terminal output received: the payloads of binary frames.
  std::vector<std::string> Binaries() {
    std::vector<std::string> out;
    for (auto& e : Of("binary")) out.push_back(Unb64(e.value("b64", "")));
    return out;
  }
  bool WaitCount(const std::string& ev, size_t n, int timeout_ms = 5000) {
    return testsupport::WaitFor([&] { return Of(ev).size() >= n; }, timeout_ms);
  }

 private:
  std::unique_ptr<testsupport::Peer> peer_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
  std::mutex mu_;  // guards events_
  std::vector<json> events_;
};

// Runs fn on the loop and returns once it has run; throws when the loop
// never ran it.
inline void RunOnLoop(loop::Loop& l, std::function<void()> fn) {
  auto ran = std::make_shared<std::promise<void>>();
  auto f = ran->get_future();
  l.Post([fn = std::move(fn), ran] {
    fn();
    ran->set_value();
  });
  if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
    throw std::runtime_error("the loop did not run a handler in 10 s");
}

// The chat of stream "default" against host on a loop of its own, whose
// reports go to report (on the loop's thread); it connects after
// reconnectDelay.
class LoopChat {
 public:
  LoopChat(const std::string& host, types::ReportFunc report,
           std::chrono::milliseconds reconnectDelay = std::chrono::milliseconds(50)) {
    loop_.Start();
    RelayOptions o;
    o.reconnectDelay = reconnectDelay;
    o.maxReconnectDelay = std::max(reconnectDelay, std::chrono::milliseconds(100));
    RunOnLoop(loop_, [&] {
      chat_ = std::make_unique<Chat>(loop_, [host] { return host; }, "default", std::move(report), o);
    });
  }
  ~LoopChat() {
    RunOnLoop(loop_, [&] { chat_.reset(); });
    loop_.Stop();
  }

 private:
  loop::Loop loop_;
  std::unique_ptr<Chat> chat_;  // the loop's thread only
};

// orvane-ttyd on a free loopback port serving argv; killed at scope exit.
class Ttyd {
 public:
  Ttyd(const testsupport::Sandbox& sb, const std::vector<std::string>& command) {
    std::string log = sb.Path("ttyd-" + std::to_string(++count_) + ".log");
    std::vector<std::string> argv{testsupport::BinaryDir() + "/orvane-ttyd", "--port", "0"};
    argv.insert(argv.end(), command.begin(), command.end());
    pid_ = fork();
    if (pid_ == 0) {
      FILE* f = freopen(log.c_str(), "w", stderr);
      (void)f;
      std::vector<char*> cargv;
      for (auto& a : argv) cargv.push_back(a.data());
      cargv.push_back(nullptr);
      execv(cargv[0], cargv.data());
      _exit(127);
    }
    // "orvane-ttyd: listening on 127.0.0.1:PORT"
    testsupport::WaitFor([&] {
      std::string text = testsupport::ReadFile(log);
      size_t at = text.find("listening on 127.0.0.1:");
      if (at == std::string::npos) return false;
      port_ = std::stoi(text.substr(at + 23));
      return true;
    }, 10000);
    if (port_ == 0) throw std::runtime_error("orvane-ttyd did not start");
  }
  ~Ttyd() {
    kill(pid_, SIGTERM);
    if (!testsupport::WaitFor([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, 5000)) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  int Port() const { return port_; }

 private:
  static inline int count_ = 0;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace orvane::broadcast::testing
