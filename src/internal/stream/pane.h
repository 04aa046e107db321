// Agent panes: a tmux window running Claude Code with the F-key bar below
// it, served by its own ttyd (which the orchestrator's relay for the pane
// then forwards). Blocking work, run on the orchestrator's pool.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "errors/errors.h"
#include "internal/types/types.h"

namespace orvane::stream {

struct PaneRequest {
  std::string sessionName;
  std::string streamID;
  std::string paneId;
  std::string name;
  std::string claudeResumeID;  // empty: a new conversation
  // The broadcast server's settings from the stream's start, laid over the
  // owner's for the agent's command line.
  std::vector<std::pair<std::string, std::string>> env;
};

// Creates the window, its bar and its ttyd. Nothing else is changed: the
// caller learns of the pane from the result. ttyd is the one on PATH, else
// orvane-ttyd beside our own executable; either listens on loopback only,
// and one that has already exited after the listening delay fails the pane.
// Closing the pane means killing TtydPID, which whoever watches it leaves
// unreaped, so that a later kill by it can reach no other process.
errors::Result<types::PaneInfo> SpawnPane(const PaneRequest& r);

// Closes a pane: shows showFirst (when not empty) first, so the owner sees
// the next window at once and tmux never picks one of its own in between;
// ends its terminal server (reaping it) and removes its tmux session and
// window.
void ClosePane(const std::string& sessionName, const std::string& paneId, int64_t ttydPid,
               const std::string& showFirst);

// Ends a pane's terminal server and its commands, and returns once it has
// exited (SIGKILL after grace), leaving it unreaped; call it before killing
// the pane's grouped session.
inline constexpr std::chrono::milliseconds kTerminalServerGrace{2000};
void EndTerminalServer(int64_t pid, std::chrono::milliseconds grace = kTerminalServerGrace);

// Splits the two-line F-key bar off below the agent pane; returns the new
// tmux pane id ("%N") or empty.
std::string SpawnFKeyBar(const std::string& sessionName, const std::string& windowName,
                         const std::string& streamID);

// EndTerminalServer, then reaps it: only for a child the caller was the last
// to know by this pid.
void KillTerminalServer(int64_t pid);

}  // namespace orvane::stream
