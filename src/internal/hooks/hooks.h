// `orvane hook <event>`: Claude Code runs it as a short-lived child on each of
// its hook events. The hook finds the workspace's running broadcast through its
// session file, reads what the transcript gained since the previous call, and
// posts it to the broadcast server as one metadata message. Nothing that goes
// wrong here is reported to Claude Code as a failure: the exit status is 0
// except for a usage error (1) and the stop hook's blocking answers (1 and 2).
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "internal/types/records.h"

namespace orvane::hooks {

// Longest wait for the broadcast server to take one metadata message, so a
// server that accepts the connection and never answers cannot hold Claude Code.
inline constexpr std::chrono::milliseconds kMetadataPostTimeout = std::chrono::seconds(10);

// Runs the hook named by args[0] (the arguments after "hook") and returns its
// exit status. Standard input carries Claude Code's event object.
int HandleHookCommand(const std::vector<std::string>& args);

// POSTs payload (a JSON object) as a metadata record to the session's
// server, redacted, with the stored access token when there is one. The outcome
// goes to the debug log and the trace only; callers carry on either way.
void HookPostMetadata(const types::SessionFile& session, std::string_view payload);

// HookPostMetadata with its outcome and time limit exposed: an error when the
// request could not be sent or the server answered anything but 200.
errors::Status PostMetadata(const types::SessionFile& session, std::string_view payload,
                            std::chrono::milliseconds timeout = kMetadataPostTimeout);

}  // namespace orvane::hooks
