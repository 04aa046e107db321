// Starting and stopping a broadcast. Both run on a command's own thread.
#pragma once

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

// Ends the broadcast after the grace period; cannot fail. stopMessage holds
// up to four texts: message, conclusion, git commit, git branch.
void StopStream(int64_t pid, const std::string& sessionName, const std::string& streamID,
                const std::vector<types::PaneInfo>& panes, bool keepTmux,
                const std::vector<std::string>& stopMessage);

}  // namespace orvane::stream
