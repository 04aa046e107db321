// Starting and stopping a broadcast: blocking work, run on the orchestrator's
// pool; none of it starts a thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "errors/errors.h"
#include "internal/stream/pane.h"
#include "internal/types/types.h"

namespace orvane::stream {

using StartResult = std::variant<types::StreamStartedMsg, types::StreamErrorMsg>;

// A server that accepts the connection and never answers must not hold a
// start or a stop: the session-event request gives up after this.
inline constexpr std::chrono::milliseconds kSessionEventTimeout{10'000};

// Opens an agent pane; SpawnPane's signature.
using SpawnPaneFunc = std::function<errors::Result<types::PaneInfo>(const PaneRequest&)>;

struct StartRequest {
  bool shareProjectInfo = false;
  std::string resumeStreamID;  // empty: a new stream id
  std::string claudeResumeID;  // empty: a new conversation in the main pane
  std::string serverHost;      // empty: the configured server
};

// Production uses the defaults; tests shorten the waits and stand in for
// what they cannot run.
struct StartOptions {
  SpawnPaneFunc spawnPane;  // empty: SpawnPane
  // What the info and help windows run and ORVANE_BIN names; empty: our own
  // executable.
  std::string exePath;
  std::chrono::milliseconds eventTimeout = kSessionEventTimeout;
};

// Builds the stream's tmux session, registers it at the server, opens the
// main pane and writes the session file. The stream id (resumeStreamID, or a
// new one when it is empty) must pass util::ValidStreamID. The server's
// environment settings are set in the session and carried in the result,
// except names that could take over the processes started later (see
// ServerEnvNameAllowed); the process's own configuration is not changed.
// A resumed stream continues its pane numbering from its session file.
StartResult StartStream(const StartRequest& request, const StartOptions& options = {});

// Whether an environment setting in the server's start answer may be applied:
// a plain name ([A-Za-z_][A-Za-z0-9_]*) that is not one of those that decide
// which programs run, how they load, or where the tool keeps its files (PATH,
// HOME, SHELL, IFS, ENV, BASH_ENV, NODE_OPTIONS, LD_*, DYLD_*, TMUX*,
// ORVANE_HOME, ORVANE_BIN, ORVANE_STREAM_ID, ...).
bool ServerEnvNameAllowed(std::string_view name);

// Asks the server at host for a new join code of the live stream streamID
// (the pin event, with the access token when logged in) and, when its answer
// is whole, sets it as ORVANE_KEYBOARD_PIN in the stream's tmux session, for
// the processes started there later. Returns the code, which the caller puts
// in force for the relays; on any failure nothing is changed.
errors::Result<std::string> RequestNewPin(const std::string& host, const std::string& streamID,
                                          std::chrono::milliseconds timeout = kSessionEventTimeout);

// The wait between the stop request and the end event, in which the agent's
// last hook metadata still reaches the viewers. The control server's stop
// answer promises the end within this time.
inline constexpr std::chrono::milliseconds kStopGracePeriod{10'000};

// The stop, in two halves with the grace period between them (the caller's
// timer); neither can fail: every step ignores what it cannot do.
//
// BeginStop tells the server the end (stopMessage holds up to four texts:
// message, conclusion, git commit, git branch), giving up after
// eventTimeout, and takes the key bars away.
void BeginStop(const std::string& sessionName, const std::string& streamID,
               const std::vector<types::PaneInfo>& panes, const std::vector<std::string>& stopMessage,
               std::chrono::milliseconds eventTimeout = kSessionEventTimeout);
// FinishStop removes the stream's files and ends the terminal servers (pid:
// the main pane's) and, unless keepTmux, the stream's tmux sessions.
void FinishStop(int64_t pid, const std::string& sessionName, const std::string& streamID,
                const std::vector<types::PaneInfo>& panes, bool keepTmux);

}  // namespace orvane::stream
