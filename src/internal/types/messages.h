// The messages that drive the orchestrator's state machine: requests from the
// control server, reports from the work it started (stream start, panes,
// relays, chat) and the results of its own background commands. The state
// machine's loop is the one writer of the orchestrator's state; everyone
// else tells it what happened with one of these. OrchestratorMsg is the
// closed set of them, and Update visits every kind, so a new message that is
// not handled fails to compile.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "errors/errors.h"
#include "internal/types/records.h"
#include "internal/types/status.h"

namespace orvane::types {

// The loop's answer to a request whose sender waits for it: accepted, or
// refused with a reason. Given once; later answers are ignored.
class Verdict {
 public:
  // What OnGiven calls: the refusal, nullopt when accepted.
  using GivenFunc = std::function<void(std::optional<std::string>)>;

  void Accept() { give(std::nullopt); }
  void Refuse(std::string why) { give(std::move(why)); }
  // Waits up to d. nullopt: no answer came (the loop has ended or is stuck);
  // otherwise the refusal, empty when accepted.
  std::optional<std::optional<std::string>> WaitFor(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lk(mu_);
    if (!cv_.wait_for(lk, d, [&] { return given_; })) return std::nullopt;
    return refusal_;
  }
  // Has fn told of the answer, so that a sender need not wait for it: on the
  // thread that gives it, or at once on this one when it was given already.
  // One callback; a second replaces the first. Dropped with the verdict when
  // no answer ever comes.
  void OnGiven(GivenFunc fn) {
    std::optional<std::string> refusal;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (!given_) {
        onGiven_ = std::move(fn);
        return;
      }
      refusal = refusal_;
    }
    fn(std::move(refusal));
  }

 private:
  void give(std::optional<std::string> refusal) {
    GivenFunc told;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (given_) return;
      given_ = true;
      refusal_ = refusal;
      told = std::move(onGiven_);
    }
    cv_.notify_all();
    // Outside the lock: the callback may take locks of its own.
    if (told) told(std::move(refusal));
  }
  std::mutex mu_;  // guards given_, refusal_ and onGiven_
  std::condition_variable cv_;
  bool given_ = false;
  std::optional<std::string> refusal_;
  GivenFunc onGiven_;
};
using VerdictPtr = std::shared_ptr<Verdict>;

// Answers v when there is one.
inline void Accept(const VerdictPtr& v) {
  if (v) v->Accept();
}
inline void Refuse(const VerdictPtr& v, std::string why) {
  if (v) v->Refuse(std::move(why));
}

// --- requests ---

struct StartStreamRequestMsg {
  bool PromptSharing = false;  // kept by the state machine, no further effect
  bool ShareProjectInfo = false;
  std::string ClaudeResumeID;  // resume this conversation in the main pane
  VerdictPtr Answer;           // refused unless the phase is menu
};

// Key is the name posted to /fkey: "f2" adds a pane, "f3"/"f4" move to the
// previous/next agent pane, "f5" closes the current one, "f6" restarts its
// agent.
struct FKeyActionMsg {
  std::string Key;
};

struct ControlStopMsg {
  std::string Message;
  std::string Conclusion;
  std::string GitCommit;
  std::string GitBranch;
  VerdictPtr Answer;  // accepted once the stop is under way (or already was)
};

// Restart the agent of the pane the owner looks at.
struct RestartAgentMsg {
  bool Resume = true;
};

// Move every relay and the chat to another server.
struct ServerChangeMsg {
  std::string Host;
};

struct ImageQueuedMsg {
  PendingImage Img;
};

// A chat frame. Of its kinds, "viewers" carries the viewer count and
// "join_code_alert" the number of wrong join codes tried on a stream
// (StreamID, Count).
struct ChatMsgReceived {
  ChatMsg Msg;
};

// Give the live stream a new join code (the server issues it).
struct NewPinRequestMsg {
  VerdictPtr Answer;  // refused unless live and no request is under way
};

// --- reports ---

// What the server answered at the start travels here to whoever needs it:
// the panes made later (Env), the relays (KeyboardPin) and the first
// metadata (Capabilities). Nothing of it is written into the process's
// configuration.
struct StreamStartedMsg {
  std::string StreamID;
  std::string URL;
  int64_t PID = 0;  // the main pane's ttyd
  std::string ClaudeSessionID;
  std::string PinCode;
  // The code keys typed in the page are checked against; "" refuses them.
  std::string KeyboardPin;
  // The server's environment settings that passed the checks.
  std::vector<std::pair<std::string, std::string>> Env;
  // The first metadata of the main pane: "" sends none.
  std::string StreamInfo;
  std::string Capabilities;
  PaneInfo MainPane;
  int64_t NextPane = 2;  // continues a resumed stream's numbering
  std::chrono::steady_clock::time_point At{};  // when the owner took the result
};

struct StreamErrorMsg {
  std::optional<errors::Error> Err;
};

struct StreamStoppedMsg {};

struct PaneSpawnedMsg {
  PaneInfo Pane;
};

struct PaneAddFailedMsg {
  std::string PaneId;
  errors::Error Err;
};

struct PaneClosedMsg {
  std::string PaneId;
};

// The stream session's current window, reported by the watch on that
// session each time it changes: the owner moved (with an F-key, tmux's own
// keys or the mouse), or tmux did (a window made or closed).
struct CurrentWindowMsg {
  std::string Window;
};

struct ClaudeRestartedMsg {
  std::string PaneId;
  std::optional<errors::Error> Err;  // absent on success
};

// A pane's relay has connected to the server.
struct RelayConnectedMsg {
  std::string PaneId;
  std::string Host;  // the server it connected to
};

// A pane's relay has lost its server connection (or could not get one) and
// is trying again; its next RelayConnectedMsg ends that.
struct RelayDownMsg {
  std::string PaneId;
};

// A pane's terminal server has exited (killed with the pane, or on its
// own); the pane's relay has ended with it. The zombie is left for the
// state machine to have reaped.
struct PaneTerminalEndedMsg {
  std::string PaneId;
};

// The chat task has connected to the server.
struct ChatConnectedMsg {
  std::string Host;
};

// The outcome of a new join code request: the code, which is by then the
// one the relays check keys against, or why there is none (nothing changed).
struct NewPinResultMsg {
  std::string StreamID;
  std::string Pin;
  std::optional<errors::Error> Err;
};

struct UptimeTickMsg {
  std::chrono::steady_clock::time_point At{};
};

using OrchestratorMsg =
    std::variant<StartStreamRequestMsg, FKeyActionMsg, ControlStopMsg, RestartAgentMsg, ServerChangeMsg,
                 ImageQueuedMsg, ChatMsgReceived, NewPinRequestMsg, StreamStartedMsg, StreamErrorMsg, StreamStoppedMsg,
                 PaneSpawnedMsg, PaneAddFailedMsg, PaneClosedMsg, CurrentWindowMsg, ClaudeRestartedMsg,
                 RelayConnectedMsg, RelayDownMsg, PaneTerminalEndedMsg, ChatConnectedMsg, NewPinResultMsg,
                 UptimeTickMsg>;

// How the work the state machine started reports back: delivers a message
// to its loop (dropped once the loop has ended).
using ReportFunc = std::function<void(OrchestratorMsg)>;

}  // namespace orvane::types
