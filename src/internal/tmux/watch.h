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
// stream's, or a terminal server's session grouped with it. The watch runs
// one ordinary tmux client at a time that reads every window (one
// list-panes) and then blocks in "wait-for <channel>" in the server; when a
// hook signals, it ends and the next one reads again.
//
// Threads. Everything here, the callbacks included, runs on the loop's
// thread, so its state needs no lock. The blocking tmux calls (setting and
// removing hooks, asking whether the session is there) and the reading of a
// round's output run on the loop's pool, each bounded by its own time limit.
// A round's client, which reads every window and then waits on the channel
// in the tmux server, is a child process: the loop learns of its exit with
// WatchExit, reaps it and starts the next round. Until it is reaped its pid
// is ours, so Stop may kill it without reaching another process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::loop {
class Loop;
}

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

// What the watch runs.
using WatchCommand = std::vector<std::string>;
// The session's windows read with one list-panes; nullopt when tmux cannot.
std::optional<Windows> ReadWindows(const std::string& session);
// The hook command that signals the channel.
std::string WatchHook(std::string_view channel);
// set-hook commands of the session's own hooks, and of each window's.
std::vector<WatchCommand> SessionHooks(const std::string& session, const std::string& hook);
std::vector<WatchCommand> WindowHooks(const std::set<std::string>& ids, const std::string& hook);
// The commands that remove what SessionHooks and WindowHooks set.
std::vector<WatchCommand> UnsetHooks(std::vector<WatchCommand> set);
// A round's client: reads every window, prints kEndOfRead, then waits on the
// channel, in one command list (so no signal can come between the read and the wait).
std::vector<std::string> RoundArgv(const std::string& session, const std::string& channel);
// Ends the read in a round's output (list-panes lines all start with "@").
extern const char kEndOfRead[];

struct WatchOptions {
  // Called with the session's current window after every read, changed or
  // not (may be empty); see WatchOptions.
  std::function<void(const std::string& window)> currentWindow;
  // Called once when the watch ends because the session (or the tmux
  // server) has gone; not after Stop. May be empty.
  std::function<void()> ended;
};

class SessionWatch {
 public:
  // Starts watching at once. This and every call below: the loop's thread.
  SessionWatch(loop::Loop& loop, std::string session, WatchOptions options = {});
  // Kills and reaps a round's client still waiting; work still on the pool
  // then finds the watch gone and does nothing more. The hooks stay where
  // Stop was not called.
  ~SessionWatch();
  SessionWatch(const SessionWatch&) = delete;
  SessionWatch& operator=(const SessionWatch&) = delete;

  // The window's first pane's size as last read; nullopt before the first
  // read, for a window that is not there, and once the session is gone.
  std::optional<std::pair<int, int>> Size(std::string_view window) const;
  // How many reads there have been.
  uint64_t Reports() const;
  // False once ended: stopped, or the session gone.
  bool Running() const;
  // The waiting round client's process id, or -1.
  pid_t WaiterPid() const;
  // Ends the wait (tmux's own signal, a kill after kStopWait), lets work on
  // the pool finish, removes the hooks when the session is still there, and
  // then calls done on the loop; done comes at once (posted) when the watch
  // has ended already. One Stop: a second one's done is called as well.
  void Stop(std::function<void()> done);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace orvane::tmux
