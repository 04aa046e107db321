// A control server on the real socket in a sandbox, with a fake orchestrator
// that records what it was sent and answers start, stop and new join code
// requests (a start or a new code is refused while refuseStart or
// refuseNewPin holds a reason) at once, or, while holdAnswers is set, keeps
// their verdicts for the test to give later.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "httpc/httpc.h"
#include "internal/control/control.h"
#include "support/sandbox.h"

namespace orvane::control::testing {

using namespace std::chrono_literals;

// One line per message, so tables can say what the orchestrator must receive.
inline std::string Describe(const types::OrchestratorMsg& msg) {
  return std::visit(
      [](const auto& m) -> std::string {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, types::StartStreamRequestMsg>)
          return std::string("start(") + (m.PromptSharing ? "prompts" : "-") + "," +
                 (m.ShareProjectInfo ? "project" : "-") + (m.ClaudeResumeID.empty() ? "" : "," + m.ClaudeResumeID) +
                 ")";
        else if constexpr (std::is_same_v<T, types::FKeyActionMsg>)
          return "fkey(" + m.Key + ")";
        else if constexpr (std::is_same_v<T, types::ControlStopMsg>)
          return "stop(" + m.Message + "|" + m.Conclusion + "|" + m.GitCommit + "|" + m.GitBranch +
                 ")";
        else if constexpr (std::is_same_v<T, types::RestartAgentMsg>)
          return m.Resume ? "restart(resume)" : "restart(fresh)";
        else if constexpr (std::is_same_v<T, types::ServerChangeMsg>)
          return "server(" + m.Host + ")";
        else if constexpr (std::is_same_v<T, types::NewPinRequestMsg>)
          return "new-pin";
        else if constexpr (std::is_same_v<T, types::ImageQueuedMsg>)
          return "image(" + m.Img.ImageID + "|" + m.Img.ImageData + "|" + m.Img.Caption + "|" +
                 std::to_string(m.Img.Timestamp) + ")";
        else
          return "other";
      },
      msg);
}

// What happened, in order: messages received and restart calls returned.
class Recorder {
 public:
  void Add(std::string entry) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      log_.push_back(std::move(entry));
    }
    cv_.notify_all();
  }
  std::vector<std::string> Log() {
    std::lock_guard<std::mutex> lk(mu_);
    return log_;
  }
  // Waits until the log has at least n entries.
  bool WaitFor(size_t n, std::chrono::milliseconds d = 3s) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, d, [&] { return log_.size() >= n; });
  }
  void Clear() {
    std::lock_guard<std::mutex> lk(mu_);
    log_.clear();
  }

 private:
  std::mutex mu_;  // guards log_
  std::condition_variable cv_;
  std::vector<std::string> log_;
};

// A raw connection to the control socket; -1 when none could be made.
inline int ConnectControl() {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = ControlSocketPath();
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Everything the server sends until it closes or 5 s pass.
inline std::string ReadReply(int fd) {
  std::string out;
  char buf[4096];
  pollfd p{fd, POLLIN, 0};
  while (poll(&p, 1, 5000) > 0) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

class ControlServerTest : public ::testing::Test {
 protected:
  void SetUp() override { StartServer(); }
  void TearDown() override { CleanupControlSocket(std::move(listener_)); }

  void StartServer(ServerOptions opts = {}) {
    if (!opts.configureOTEL) opts.configureOTEL = [this](auto... a) { return configureOTEL(a...); };
    if (!opts.otel) opts.otel = otel_;
    auto l = StartControlServer(
        status_,
        [this](types::OrchestratorMsg m) {
          if (holdAnswers) {
            std::visit(
                [this](auto& msg) {
                  if constexpr (requires { msg.Answer; }) {
                    std::lock_guard<std::mutex> lk(heldMu_);
                    held_.push_back(msg.Answer);
                  }
                },
                m);
            recorder_.Add(Describe(m));
            return;
          }
          recorder_.Add(Describe(m));
          if (auto* start = std::get_if<types::StartStreamRequestMsg>(&m)) {
            if (refuseStart.empty()) types::Accept(start->Answer);
            else types::Refuse(start->Answer, refuseStart);
          }
          if (auto* stop = std::get_if<types::ControlStopMsg>(&m)) types::Accept(stop->Answer);
          if (auto* pin = std::get_if<types::NewPinRequestMsg>(&m)) {
            if (refuseNewPin.empty()) types::Accept(pin->Answer);
            else types::Refuse(pin->Answer, refuseNewPin);
          }
        },
        std::move(opts));
    ASSERT_TRUE(l.has_value()) << l.error().message;
    listener_ = std::move(*l);
  }

  httpc::Response Do(const std::string& method, const std::string& pathAndQuery,
                     const std::string& body = "") {
    httpc::Request req;
    req.method = method;
    req.url = "http://localhost" + pathAndQuery;
    req.unix_socket = ControlSocketPath();
    req.body = body;
    req.timeout = 5s;
    auto r = httpc::Do(req);
    EXPECT_TRUE(r.has_value()) << method << " " << pathAndQuery << ": "
                               << (r ? "" : r.error().message);
    return r ? *r : httpc::Response{};
  }

  testsupport::Sandbox sandbox_;
  types::SharedStatus status_;
  Recorder recorder_;
  ListenerPtr listener_;
  // The fake tracing set-up: what it does is up to the test.
  std::function<errors::Result<OtelShutdownFunc>(OtelShutdownFunc, const std::string&, bool,
                                                 const std::string&)>
      configureOTEL = [](auto...) -> errors::Result<OtelShutdownFunc> { return OtelShutdownFunc{}; };
  std::shared_ptr<OtelSlot> otel_ = std::make_shared<OtelSlot>();
  // The verdicts kept while holdAnswers was set, oldest first.
  types::VerdictPtr Held(size_t i) {
    std::lock_guard<std::mutex> lk(heldMu_);
    return i < held_.size() ? held_[i] : nullptr;
  }

  std::atomic<bool> holdAnswers{false};
  std::mutex heldMu_;  // guards held_
  std::vector<types::VerdictPtr> held_;
  // While not empty, start requests are refused with this reason.
  std::string refuseStart;
  // While not empty, new join code requests are refused with this reason.
  std::string refuseNewPin;
};

}  // namespace orvane::control::testing
