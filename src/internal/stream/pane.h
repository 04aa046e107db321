// Agent panes: a tmux window running Claude Code with the F-key bar below
// it, served by its own ttyd and forwarded by its own relay.
#pragma once

#include <chrono>
#include <string>

#include "errors/errors.h"
#include "internal/broadcast/broadcast.h"
#include "internal/types/types.h"

namespace orvane::stream {

struct PaneRequest {
  std::string sessionName;
  std::string streamID;
  std::string paneId;
  std::string name;
  std::string claudeResumeID;  // empty: a new conversation
  // The relay's server and reports; without serverHost the relay uses the
  // configured server.
  broadcast::RelayLink link;
};

// Creates the window, its bar, its ttyd and relay. Nothing else is changed:
// the caller learns of the pane from the result. ttyd is the one on PATH, else orvane-ttyd beside our own
// executable; either listens on loopback only, and one that has already
// exited after the listening delay fails the pane. The relay ends once the
// ttyd has exited: closing the pane means killing TtydPID, which is left
// unreaped so that a later kill by it can reach no other process.
errors::Result<types::PaneInfo> SpawnPane(const PaneRequest& r);

// Ends a pane's terminal server and its commands, and returns once it has
// exited (SIGKILL after grace), leaving it unreaped; call it before killing
// the pane's grouped session.
inline constexpr std::chrono::milliseconds kTerminalServerGrace{2000};
void EndTerminalServer(int64_t pid, std::chrono::milliseconds grace = kTerminalServerGrace);

// Splits the two-line F-key bar off below the agent pane; returns the new
// tmux pane id ("%N") or empty.
std::string SpawnFKeyBar(const std::string& sessionName, const std::string& windowName,
                         const std::string& streamID);

// Waits up to timeout until the relay of every pane SpawnPane made has
// ended; true when none is left.
bool WaitPaneRelaysEnded(std::chrono::milliseconds timeout);

}  // namespace orvane::stream
