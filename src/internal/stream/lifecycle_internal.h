// What the package's files share: the stream session's status bar and the
// reading of the server's answers.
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

// The join code in the server's answer to the pin event of streamID (see
// protocol::ReadPinAnswer).
errors::Result<std::string> pinFromAnswer(const httpc::Response& answer, const std::string& streamID);

}  // namespace orvane::stream
