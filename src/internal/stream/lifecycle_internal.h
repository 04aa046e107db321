// What the stream start and the stream stop share: tmux runs whose outcome
// they mostly ignore, and the session-event request to the broadcast server.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "errors/errors.h"
#include "httpc/httpc.h"
#include "proc/proc.h"

namespace orvane::stream {

// Runs tmux with args and waits (a hung tmux is killed after a while). An
// error only when tmux could not run; check Output::Ok for its status.
errors::Result<proc::Output> runTmux(const std::vector<std::string>& args);
// The same, with a tmux that failed turned into an error carrying its
// standard error.
errors::Status runTmuxChecked(const std::vector<std::string>& args);

// A target naming exactly this session: a bare name also matches a longer
// name it begins with, which for a kill could be another stream's session.
std::string exactSession(const std::string& name);

// POSTs body (JSON) to /api/lives/session-event of host, giving up after
// timeout.
errors::Result<httpc::Response> postSessionEvent(const std::string& host, const std::string& body,
                                                 std::chrono::milliseconds timeout);

}  // namespace orvane::stream
