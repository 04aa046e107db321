// The owner of the orchestrator: one event loop (loop::Loop) on which the
// state machine runs, with every relay, the chat, the watch on the stream's
// session, the timers and the watches on the terminal servers; and the pool
// beside it for the blocking work (tmux, files, processes, the server's
// requests). Nothing else holds the orchestrator's parts.
//
// Threads. The loop's thread runs the model's Update and carries out its
// effects; the pool's threads run the blocking ones and hand their results
// back to the loop as messages. Send may be called from any thread (the
// control server's): it posts the message to the loop and returns. Shutdown,
// from the thread that made the orchestrator, ends the relays, the chat and
// the watch, then joins the loop's and the pool's threads: no thread is
// left behind.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "errors/errors.h"
#include "internal/orchestrator/effects.h"
#include "internal/orchestrator/model.h"
#include "internal/stream/lifecycle.h"
#include "internal/stream/pane.h"
#include "internal/types/types.h"

namespace orvane::orchestrator {

// The blocking work the effects need, run on the pool. DefaultWork is the
// real one; tests replace what they cannot run.
struct Work {
  std::function<stream::StartResult(const stream::StartRequest&)> StartStream;
  std::function<errors::Result<types::PaneInfo>(const stream::PaneRequest&)> SpawnPane;
  std::function<void(const StopStream&)> BeginStop;
  std::function<void(const StopStream&)> FinishStop;
  std::function<void(const ClosePane&)> ClosePane;
  std::function<errors::Status(const RestartAgent&, const std::vector<std::pair<std::string, std::string>>& env)>
      RestartAgent;
  std::function<errors::Result<std::string>(const NewPin&)> NewPin;
  std::function<void(const SetOption&)> SetOption;
  std::function<void(const SelectWindow&)> SelectWindow;
  std::function<void(const SaveSession&)> SaveSession;
  std::function<void(int64_t pid)> KillProcess;
  std::function<void()> KillLobby;
  // Between the two halves of the stop, for the agent's last metadata.
  std::chrono::milliseconds StopGrace = stream::kStopGracePeriod;
};
Work DefaultWork();

struct Options {
  std::string ServerHost;
  std::string ResumeStreamID;
  bool ResumeMode = false;
  Work work = DefaultWork();
  // The chat that brings the viewer count; tests of the state alone go
  // without.
  bool chat = true;
};

class Orchestrator {
 public:
  Orchestrator(types::SharedStatus& status, Options options);
  ~Orchestrator();  // Shutdown, when not done
  Orchestrator(const Orchestrator&) = delete;
  Orchestrator& operator=(const Orchestrator&) = delete;

  // Starts the loop (and the chat on it); onStopSignal runs on the loop
  // when SIGINT or SIGTERM comes.
  void Start(std::function<void()> onStopSignal = {});
  // Hands a message to the state machine. Any thread; never waits; after
  // Shutdown the message is dropped.
  void Send(types::OrchestratorMsg m);
  // Waits up to d for the state machine to end (the stop done, or a quit
  // from the lobby); true when it has.
  bool WaitQuit(std::chrono::milliseconds d);
  // Ends every relay (each posts its last snapshot; up to relayWait in all),
  // the chat and the watch, then joins the loop's and the pool's threads.
  void Shutdown(std::chrono::milliseconds relayWait);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::orchestrator
