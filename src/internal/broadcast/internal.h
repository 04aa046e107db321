// Package-private pieces of the relay, visible to its tests.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "internal/broadcast/broadcast.h"
#include "internal/util/util.h"

namespace orvane::broadcast {

// The lowercase hex SHA-256 of ORVANE_KEYBOARD_PIN as the configuration has
// it now, or "" when it is unset or empty.
std::string expectedPinHash();
using util::SHA256Hex;

// One tmux command that types a keyboard message ("send-keys" and its
// arguments); empty when the message is refused or types nothing.
using KeyCommand = std::vector<std::string>;
// The command for payload; nullopt when payload is not a keyboard message and
// must go on to ttyd.
std::optional<KeyCommand> keyboardCommand(std::string_view payload, const std::string& expectedPinHash,
                                          const std::string& tmuxSession, const std::string& paneId);
// Types a batch of commands in order with one tmux process: starting tmux
// costs more than what it types, and a text and its Enter usually come
// together.
void typeKeys(const std::vector<KeyCommand>& batch);

// True when payload was a keyboard message (typed or refused), false when it
// must go on to ttyd.
bool handleKeyboardInput(std::string_view payload, const std::string& expectedPinHash,
                         const std::string& tmuxSession, const std::string& paneId);

// Watches terminal output for web addresses; one per relay session.
class URLDetector {
 public:
  // Adds a chunk of output and returns the addresses not seen before in this
  // session, in the order they appear.
  std::vector<std::string> Feed(std::string_view chunk);
  const std::string& Window() const { return window_; }

 private:
  std::string window_;
  std::set<std::string> reported_;
};

inline constexpr size_t kURLWindowMaxBytes = 8192;
inline constexpr size_t kURLWindowKeepBytes = 4096;

// "claude-login" for an address of Claude's login flow, else "".
std::string classifyURL(std::string_view u);
// Posts one url_detected message (blocking; the relay runs it on the loop's pool).
void postURLDetected(const std::string& serverHost, const std::string& streamID, const std::string& u,
                     const std::string& context);

// The agent pane a relay forwards: the stream's session and the pane's window.
struct PaneRef {
  std::string session, window;
};
// Posts a redacted capture of the pane as its snapshot (blocking; the relay
// runs it on the loop's pool).
void postSnapshot(const std::string& url, const std::string& streamID, const PaneRef& pane);

}  // namespace orvane::broadcast
