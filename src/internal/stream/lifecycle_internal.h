// What the package's files share: tmux runs with a time limit, and the
// session-event request to the broadcast server.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "httpc/httpc.h"
#include "proc/proc.h"

namespace orvane::stream {

// Runs tmux with args, in env when given, and waits (a hung tmux is killed
// after a while). An error only when tmux could not run; check Output::Ok
// for its status.
errors::Result<proc::Output> runTmux(const std::vector<std::string>& args,
                                     std::optional<std::vector<std::string>> env = std::nullopt);
// The same, with a tmux that failed turned into an error carrying its
// standard error.
errors::Status runTmuxChecked(const std::vector<std::string>& args,
                              std::optional<std::vector<std::string>> env = std::nullopt);

// A target naming exactly this session: a bare name also matches a longer
// name it begins with, which for a kill could be another stream's session.
std::string exactSession(const std::string& name);

// A server setting's value for this machine: a URL on localhost or 127.0.0.1
// (any port) gets serverHost as its host and port, the rest kept; any other
// value comes back unchanged.
std::string rewriteLocalURL(std::string_view value, std::string_view serverHost);

// The command line (for sh -c) of a screen window: exe and args, prefixed
// with TERM_PROGRAM=<value> when that is set; exe and the value are shell
// words, args is taken as it stands.
std::string screenCommand(const std::string& exe, const std::string& args);

// POSTs body (JSON) to /api/lives/session-event of host, giving up after
// timeout.
errors::Result<httpc::Response> postSessionEvent(const std::string& host, const std::string& body,
                                                 std::chrono::milliseconds timeout);

}  // namespace orvane::stream
