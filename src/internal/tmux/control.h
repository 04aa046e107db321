// A tmux control-mode client on a stream's session: it learns every agent
// window's size and the session's current window as tmux reports changes
// (no process started per question), and types viewer keys as command lines
// written to it (no process started per keystroke).
//
// The client is "tmux -C attach -f no-output,ignore-size": pane output is not
// copied to it, and it never takes part in deciding window sizes, so the
// owner's and the viewers' terminals see no difference.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/tmux/tmux.h"

namespace orvane::tmux {

// One argument quoted for tmux's command parser: inside double quotes, with
// \ " $ escaped and every control byte written as an octal escape, so that
// no argument can end a command (";"), start another or break the line.
std::string QuoteArgument(std::string_view arg);
// The commands as one command line (without its newline); empty commands are
// skipped, an empty list gives "".
std::string CommandLine(const std::vector<Command>& commands);

// What a control-mode line means to us.
enum class LineKind {
  kOther,         // a notification we do not act on
  kBegin,         // %begin <time> <number> <flags>
  kEnd,           // %end <time> <number> <flags>
  kError,         // %error <time> <number> <flags>
  kWindowsChanged,  // layout, a window added, closed or renamed, current window changed
  kExit,          // %exit: the client is being ended
};
struct Line {
  LineKind kind = LineKind::kOther;
  bool fromUs = false;  // kBegin/kEnd/kError: a command this client sent
};
Line ParseLine(std::string_view line);

// The windows of a session as the list-panes query reports them.
struct Windows {
  std::map<std::string, std::pair<int, int>, std::less<>> sizes;  // window -> its first pane's columns, rows
  std::string current;                                            // the session's current window
};
// The list-panes format the client asks for, and its output parsed.
extern const char kWindowsFormat[];
Windows ParseWindows(const std::vector<std::string>& lines);

struct ControlOptions {
  // Called with the session's current window whenever it changes (on the
  // client's thread; may be empty).
  std::function<void(const std::string& window)> currentWindow;
  // The pause before the first restart of a client tmux ended; it doubles up
  // to maxRestartDelay while tmux keeps ending it.
  std::chrono::milliseconds restartDelay{200};
  std::chrono::milliseconds maxRestartDelay{5000};
};

// One control client and the thread that owns it. The thread runs from
// construction until Stop (or the destructor), restarting the client
// whenever tmux ends it; it is the only one that reads or writes the
// client's pipes.
class ControlClient {
 public:
  explicit ControlClient(std::string session, ControlOptions options = {});
  ~ControlClient();
  ControlClient(const ControlClient&) = delete;
  ControlClient& operator=(const ControlClient&) = delete;

  // The window's first pane's size as last reported; nullopt before the
  // first report or for a window that is not there.
  std::optional<std::pair<int, int>> Size(std::string_view window);
  // Waits up to d for a report newer than `seen` (a value Reports returned);
  // returns the current count.
  uint64_t WaitReport(uint64_t seen, std::chrono::steady_clock::duration d);
  uint64_t Reports();
  // Queues the commands as one command line; false (nothing queued) while no
  // client runs, so the caller can run them another way.
  bool Send(const std::vector<Command>& commands);
  // How many clients have been started (1 until tmux ended the first).
  int Starts();
  // The running client's process id, or -1.
  pid_t Pid();
  void Stop();

 private:
  void run();
  bool session(proc::Piped child);

  const std::string session_;
  const ControlOptions options_;
  int wake_[2] = {-1, -1};  // written to wake the thread

  std::mutex mu_;  // guards the fields below
  std::condition_variable reported_;
  bool stopping_ = false;
  bool running_ = false;
  pid_t pid_ = -1;
  int starts_ = 0;
  uint64_t reports_ = 0;
  Windows windows_;
  std::deque<std::string> outbox_;  // command lines Send queued for the thread to write

  std::thread thread_;
};

}  // namespace orvane::tmux
