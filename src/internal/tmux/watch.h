// A watch on a stream's tmux session: every agent window's size and the
// session's current window, learned when tmux says something changed, at no
// cost while nothing does.
//
// It starts no control-mode client ("tmux -C"): tmux 3.3a's server crashes
// when a notification reaches a control client still identifying itself, and
// a stream's start and stop create and close sessions; the owner's whole
// tmux server would go with it.
//
// Instead tmux hooks run the tmux command "wait-for -S <channel>" (no shell,
// no process): the session's own when a window is linked or unlinked or its
// current window changes, and each window's own when it is resized, its
// layout changes or it is renamed. Those are window hooks, so they fire
// whichever session holding the window tmux picks for the event: the
// stream's, or a terminal server's session grouped with it. The watch's
// thread runs one ordinary tmux client at a time that reads every window
// (one list-panes) and then blocks in "wait-for <channel>" in the server;
// when a hook signals, it ends and the next one reads again.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace orvane::tmux {

// One argument quoted for tmux's command parser: inside double quotes, with
// \ " $ escaped and every control byte written as an octal escape, so that
// no argument can end a command (";"), start another or break the line.
std::string QuoteArgument(std::string_view arg);

// The windows of a session as the list-panes query reports them.
struct Windows {
  std::map<std::string, std::pair<int, int>, std::less<>> sizes;  // window -> its first pane's columns, rows
  std::string current;                                            // the session's current window
  std::set<std::string> ids;                                      // the windows' tmux ids ("@3")
};
// The list-panes format the watch asks for, and its output parsed.
extern const char kWindowsFormat[];
Windows ParseWindows(const std::vector<std::string>& lines);

// The wait-for channel of the session's watch: the same for every watch on
// that session, and only letters, digits and "-_." whatever the name holds.
std::string WatchChannel(std::string_view session);

struct WatchOptions {
  // Called with the session's current window after every read, changed or
  // not (on the watch's thread; may be empty). A read may miss a window that
  // was current only between two reads; whoever moved there on their own
  // and follows the reports is still told where the owner is afterwards.
  std::function<void(const std::string& window)> currentWindow;
};

// The hooks and the thread that waits for them. The thread runs from
// construction until Stop (or the destructor), or until it finds the session
// gone; it alone sets and removes the hooks.
class SessionWatch {
 public:
  explicit SessionWatch(std::string session, WatchOptions options = {});
  ~SessionWatch();
  SessionWatch(const SessionWatch&) = delete;
  SessionWatch& operator=(const SessionWatch&) = delete;

  // The window's first pane's size as last read; nullopt before the first
  // read, for a window that is not there, and once the session is gone.
  std::optional<std::pair<int, int>> Size(std::string_view window);
  // Waits up to d for a read newer than `seen` (a value Reports returned);
  // returns the current count.
  uint64_t WaitReport(uint64_t seen, std::chrono::steady_clock::duration d);
  uint64_t Reports();
  // False once the thread has ended (stopped, or the session gone).
  bool Running();
  // The blocked "tmux wait-for" child's process id, or -1.
  pid_t WaiterPid();
  // Ends the wait, removes the hooks when the session is still there and
  // joins the thread.
  void Stop();

 private:
  void run();
  std::optional<Windows> round(const std::function<void(const Windows&)>& onRead);
  void publish(Windows w);

  const std::string session_;
  const std::string channel_;
  const WatchOptions options_;

  std::mutex mu_;  // guards the fields below
  std::condition_variable changed_;
  bool stopping_ = false;
  bool running_ = true;
  pid_t waiter_ = -1;
  uint64_t reports_ = 0;
  Windows windows_;

  std::thread thread_;
};

}  // namespace orvane::tmux
