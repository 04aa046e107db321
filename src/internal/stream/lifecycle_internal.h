// What the package's files share: the session-event request to the
// broadcast server and the screens' command lines.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/errors.h"
#include "httpc/httpc.h"

namespace orvane::stream {

// The stream session's status bar: the owner's (the viewers' sessions have
// none).
inline const std::pair<std::string, std::string> kStatusBar[] = {
    {"window-size", "largest"},
    {"status", "on"},
    {"status-style", "bg=#FF6B00,fg=#000000,bold"},
    {"status-left", " 🔴 TOLVERN LIVE "},
    {"status-left-length", "50"},
    {"status-right", " Ctrl-b d → end broadcast and quit "},
    {"status-justify", "centre"},
};

// A server setting's value for this machine: a URL on localhost or 127.0.0.1
// (any port) gets serverHost as its host and port, the rest kept; any other
// value comes back unchanged.
std::string rewriteLocalURL(std::string_view value, std::string_view serverHost);

// POSTs body (JSON) to /api/lives/session-event of host, giving up after
// timeout; with a bearer token (not empty) as its Authorization.
errors::Result<httpc::Response> postSessionEvent(const std::string& host, const std::string& body,
                                                 std::chrono::milliseconds timeout,
                                                 const std::string& bearer = "");

// The join code in the server's answer to the pin event of streamID: status
// 200 and {"ok":true,"streamId":<streamID>,"pin":<six ASCII digits>,
// "env":{"ORVANE_KEYBOARD_PIN":<the same code>}}, other keys ignored. Any
// other answer is an error saying what is wrong with it.
errors::Result<std::string> pinFromAnswer(const httpc::Response& answer, const std::string& streamID);

}  // namespace orvane::stream
