// Package-private pieces of the relay, visible to its tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "internal/broadcast/broadcast.h"
#include "internal/util/util.h"

namespace orvane::broadcast {

// A one-shot signal: fired once, waited on by many.
class Done {
 public:
  void Fire();
  bool Fired();
  // Waits up to d; true when fired.
  bool WaitFor(std::chrono::steady_clock::duration d);
  void Wait();

 private:
  std::mutex mu_;  // guards fired_
  bool fired_ = false;
  std::condition_variable cv_;
};

// The metadata message a session took from the queue but could not send. The
// next session sends it before anything else from the queue. Owned by
// ConnectBroadcast; touched only by one session's forwarder at a time.
using MetaCarry = std::optional<std::string>;

// One session. Returns when it ended or could not be set up; true when it
// got as far as a server connection (reported through link.connected).
bool connectBroadcastOnce(const std::string& streamID, const std::string& serverHost,
                          const RelayLink& link, const queue::QueuePtr<std::string>& metaCh,
                          int64_t ttydPort, const std::string& paneId, MetaCarry& carry, RelayStop& stop,
                          const RelayOptions& options);

// The metadata forwarder's loop: sends the carried message first, then queue
// messages, until done fires or a send fails (that message is then carried).
void forwardMetadata(const queue::QueuePtr<std::string>& metaCh, MetaCarry& carry, Done& done,
                     const std::function<errors::Status(const std::string&)>& send);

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
// Posts one url_detected message (blocking; callers run it on a thread of its own).
void postURLDetected(const std::string& serverHost, const std::string& streamID, const std::string& u,
                     const std::string& context);

}  // namespace orvane::broadcast
