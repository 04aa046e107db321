// The terminal under a program that draws or reads keys: raw mode, the
// restore on every way out, the window size and the input thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "errors/errors.h"
#include "termui/keys.h"

namespace orvane::termui::detail {

struct Size {
  int width = 0, height = 0;
};

// Size of the terminal open on fd; none when fd is not a terminal.
std::optional<Size> QuerySize(int fd);

// Puts the terminal into raw mode (when raw_fd is a terminal; -1 for none)
// and makes sure it comes back: on Restore, on destruction, at exit(), and on
// SIGINT, SIGTERM, SIGHUP, SIGQUIT and the crash signals (SIGSEGV, SIGABRT,
// SIGBUS, SIGFPE, SIGILL), whose handlers restore the terminal and then pass
// the signal on to the handler that was there before (the default one ends
// the process as it would have). cursor_fd (-1 for none) gets "show cursor"
// on restore, for a renderer that hid it. Also reports SIGWINCH on ResizeFd.
// One guard at a time per process.
class TerminalGuard {
 public:
  static errors::Result<std::unique_ptr<TerminalGuard>> Acquire(int raw_fd, int cursor_fd);
  ~TerminalGuard();
  TerminalGuard(const TerminalGuard&) = delete;
  TerminalGuard& operator=(const TerminalGuard&) = delete;

  // Readable (one byte per signal) after each SIGWINCH.
  int ResizeFd() const { return resize_r_; }
  // Idempotent: terminal settings back, cursor shown, handlers back.
  void Restore();

 private:
  TerminalGuard() = default;
  int resize_r_ = -1, resize_w_ = -1;
  bool restored_ = false;
};

// Reads keys from in_fd (-1: none) and resize notifications from resize_fd
// (-1: none) on a thread of its own until Stop. on_key gets each key name,
// on_resize is called after each SIGWINCH, on_end once if the terminal goes
// away (end of input or an error on a terminal; the end of a pipe only ends
// the key input).
class InputReader {
 public:
  struct Callbacks {
    std::function<void(std::string)> on_key;
    std::function<void()> on_resize;
    std::function<void(errors::Error)> on_end;
  };
  static errors::Result<std::unique_ptr<InputReader>> Start(int in_fd, int resize_fd,
                                                            Callbacks cb);
  ~InputReader();
  InputReader(const InputReader&) = delete;
  InputReader& operator=(const InputReader&) = delete;
  // Wakes the thread and joins it. Idempotent.
  void Stop();

 private:
  InputReader() = default;
  void run();

  int in_fd_ = -1, resize_fd_ = -1;
  int stop_r_ = -1, stop_w_ = -1;
  Callbacks cb_;
  KeyParser parser_;
  std::thread thread_;  // owned here, joined by Stop
};

}  // namespace orvane::termui::detail

namespace orvane::termui {

// Puts a terminal that a running program has in raw mode back as it was and
// shows the cursor; nothing when there is none. Async-signal-safe: for crash
// handlers that end the process without running the program's own exit.
void RestoreTerminal();

}  // namespace orvane::termui
