// A control server on the real socket in a sandbox, with a fake orchestrator
// that records what it was sent and a fake restart function that records its
// calls (and can be held until the test lets it return).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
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
                 (m.ShareProjectInfo ? "project" : "-") + ")";
        else if constexpr (std::is_same_v<T, types::FKeyActionMsg>)
          return "fkey(" + m.Key + ")";
        else if constexpr (std::is_same_v<T, types::ControlStopMsg>)
          return "stop(" + m.Message + "|" + m.Conclusion + "|" + m.GitCommit + "|" + m.GitBranch +
                 ")";
        else if constexpr (std::is_same_v<T, types::ControlRestartMsg>)
          return "restart";
        else if constexpr (std::is_same_v<T, types::ControlServerChangedMsg>)
          return "server(" + m.URL + ")";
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

class ControlServerTest : public ::testing::Test {
 protected:
  void SetUp() override { StartServer(); }
  void TearDown() override {
    ReleaseRestart();
    CleanupControlSocket(std::move(listener_));
  }

  void StartServer(ServerOptions opts = {}) {
    if (!opts.configureOTEL) opts.configureOTEL = [this](auto... a) { return configureOTEL(a...); };
    auto l = StartControlServer(
        status_, [this](types::OrchestratorMsg m) { recorder_.Add(Describe(m)); },
        [this](const std::string& session, bool resume, const std::string& id,
               const std::vector<std::string>& panes) -> errors::Status {
          restartGate_.wait();
          std::string p;
          for (const auto& x : panes) p += "," + x;
          recorder_.Add("restarted(" + session + "|" + (resume ? "resume" : "fresh") + "|" + id +
                        p + ")");
          return errors::Fail("restart failed on purpose");
        },
        std::move(opts));
    ASSERT_TRUE(l.has_value()) << l.error().message;
    listener_ = std::move(*l);
  }

  // Restart calls wait until this; by default they return at once.
  void HoldRestart() {
    restartRelease_ = std::promise<void>();
    restartGate_ = restartRelease_.get_future().share();
  }
  void ReleaseRestart() {
    try {
      restartRelease_.set_value();
    } catch (const std::future_error&) {
    }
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

 private:
  std::promise<void> restartRelease_;
  std::shared_future<void> restartGate_ = [] {
    std::promise<void> p;
    p.set_value();
    return p.get_future().share();
  }();
};

}  // namespace orvane::control::testing
