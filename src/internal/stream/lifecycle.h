// Starting and stopping a broadcast. Both run on a command's own thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "internal/types/types.h"

namespace orvane::stream {

using StartResult = std::variant<types::StreamStartedMsg, types::StreamErrorMsg>;

// Builds the stream's tmux session, registers it at the server, opens the
// main pane and writes the session file.
StartResult StartStream(bool shareProjectInfo, const std::string& resumeStreamID,
                        const std::string& claudeResumeID, types::SharedStatus& status);

// The wait between the stop request and the end event, in which the agent's
// last hook metadata still reaches the viewers. The control server's stop
// answer promises the end within this time.
inline constexpr std::chrono::milliseconds kStopGracePeriod{10'000};
// A server that accepts the connection and never answers must not hold a
// start or a stop: the session-event request gives up after this.
inline constexpr std::chrono::milliseconds kSessionEventTimeout{10'000};

struct StopOptions {
  std::chrono::milliseconds gracePeriod = kStopGracePeriod;
  std::chrono::milliseconds eventTimeout = kSessionEventTimeout;
};

// Ends the broadcast after the grace period; cannot fail. stopMessage holds
// up to four texts: message, conclusion, git commit, git branch. Unless
// keepTmux, the stream's tmux sessions are killed; the ttyds always are.
void StopStream(int64_t pid, const std::string& sessionName, const std::string& streamID,
                const std::vector<types::PaneInfo>& panes, bool keepTmux,
                const std::vector<std::string>& stopMessage, const StopOptions& options = {});

}  // namespace orvane::stream
