// The one door to tmux. Every tmux command orvane runs is built here: the
// time limit, the exact targets and the names of orvane's sessions and
// windows live in this package and nowhere else.
//
// Targets are exact. A bare name in a tmux target also matches a longer name
// it begins with (with no stream, "orvane" finds "orvane-lobby"; with pane2
// gone, "pane2" finds "pane20"), so every target here is "=session:" for a
// session and "=session:=window" for a window. The trailing colon makes
// commands whose target is a window or pane (set-option, display-message,
// new-window) read the name as a session.
//
// A package of its own under internal/ rather than a platform layer: beside
// the runner it holds orvane's own names of sessions and windows.
//
// Tests replace the runner with a recording fake (tests/support/tmux_recorder.h)
// and check what was asked of tmux by intent; behaviour that lives in tmux is
// tested against a private tmux server.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/errors.h"
#include "proc/proc.h"

namespace orvane::tmux {

// tmux answers at once; one that hangs must not hold whoever asked.
inline constexpr std::chrono::seconds kTimeout{10};

// --- names ---

inline constexpr char kLobbySession[] = "orvane-lobby";
inline constexpr char kInfoWindow[] = "info";
inline constexpr char kHelpWindow[] = "help";
inline constexpr char kMainWindow[] = "main";

// The stream's session: "orvane-<streamID>".
std::string StreamSession(std::string_view streamID);
// The session a pane's ttyd attaches through, grouped with the stream's
// session: "<session>-ttyd-<paneId>".
std::string TtydSession(std::string_view session, std::string_view paneId);
// The screens' windows (info, help) as opposed to agent windows.
bool IsScreenWindow(std::string_view window);
// An agent window's name: "main" or "pane<digits>"; never anything tmux
// would read as more than a name.
bool IsAgentWindow(std::string_view window);

// --- exact targets ---

std::string Session(std::string_view session);                          // =session:
std::string Window(std::string_view session, std::string_view window);  // =session:=window
std::string Pane(std::string_view session, std::string_view window);    // =session:=window.0

// --- the runner ---

struct Call {
  std::vector<std::string> args;  // without the leading "tmux"
  std::optional<std::vector<std::string>> env;
  std::optional<std::string> input;  // its standard input; unset: none
};
using Runner = std::function<errors::Result<proc::Output>(const Call&)>;

// Replaces the process's runner (tests); returns the one it replaces. An
// empty runner restores the real one.
Runner SetRunner(Runner runner);

// Runs tmux and waits up to kTimeout. An error only when tmux could not run;
// check Output::Ok for its status.
errors::Result<proc::Output> Run(std::vector<std::string> args,
                                 std::optional<std::vector<std::string>> env = std::nullopt);
// The same, with a tmux that failed turned into an error carrying its
// standard error.
errors::Status RunChecked(std::vector<std::string> args,
                          std::optional<std::vector<std::string>> env = std::nullopt);
// Runs tmux with input on its standard input ("source-file -").
errors::Result<proc::Output> RunWithInput(std::vector<std::string> args, std::string input);

// The lines of a tmux answer, without their newlines.
std::vector<std::string> OutputLines(std::string_view out);

// --- sessions ---

bool HasSession(std::string_view session);
void KillSession(std::string_view session);
std::vector<std::string> ListSessions();
void SetOption(std::string_view session, std::string_view option, std::string_view value);
void SetEnvironment(std::string_view session, std::string_view name, std::string_view value);

// --- windows and panes ---

// A window running `sh -c command`, selected unless detached, with the window
// options set in the same tmux call: before the command can have ended, so
// one such as remain-on-exit holds from its first moment.
errors::Status NewWindow(std::string_view session, std::string_view window, const std::string& command,
                         std::optional<std::vector<std::string>> env = std::nullopt, bool detached = false,
                         const std::vector<std::pair<std::string, std::string>>& options = {});
void KillWindow(std::string_view session, std::string_view window);
void SelectWindow(std::string_view session, std::string_view window);
// Splits `lines` lines off below the window's first pane, running `sh -c
// command`; returns the new pane's id ("%N"), and leaves the first pane
// selected.
errors::Result<std::string> SplitBelow(std::string_view session, std::string_view window, int lines,
                                       const std::string& command);
// Replaces what the window's first pane runs with `sh -c command`.
errors::Status RespawnPane(std::string_view session, std::string_view window, const std::string& command);
// One tmux command as its arguments, for RunSequence.
using Command = std::vector<std::string>;
// Types text literally into the window's first pane.
Command SendTextCommand(std::string_view session, std::string_view window, std::string text);
// Presses one named key (Enter, C-c, ...) in the window's first pane.
Command SendKeyCommand(std::string_view session, std::string_view window, const std::string& key);
// Runs the commands in order with one tmux call (starting tmux costs more
// than what it types); empty commands are skipped.
errors::Status RunSequence(const std::vector<Command>& commands);
// The first pane's size in columns and rows.
std::optional<std::pair<int, int>> PaneSize(std::string_view session, std::string_view window);
// How many clients are attached to the session itself (not to sessions
// grouped with it); 0 when tmux cannot say.
int AttachedClients(std::string_view session);
// Closes every pane of the window but its first.
void KillOtherPanes(std::string_view session, std::string_view window);
// The first pane's screen with its colours.
errors::Result<std::string> CapturePane(std::string_view session, std::string_view window);

// --- the owner's client ---

// Moves the client this process runs in to the session.
void SwitchClient(std::string_view session);
// Attaches the terminal to the session and returns when the client ends.
void Attach(std::string_view session, std::vector<std::string> env);
// Shows text on a client's status line for tmux's display-time.
void ShowMessage(std::string_view client, std::string_view text);

// The windows of the session the calling client is in (for key bindings,
// which run inside it), as "<activity> <index> <name>" lines.
errors::Result<std::string> ClientSessionWindows();
// Selects a window of the calling client's session by index (or by exact
// name: "=name").
void SelectClientWindow(std::string_view index);

// --- key tables ---
//
// A session reads its keys from the table its key-table option names
// ("root" unless set). Checked with tmux 3.3a: a key that table does not
// bind goes to the pane, and the root table is not asked, mouse keys
// included; the prefix key still switches to the "prefix" table whatever
// table a session uses, and a key that table does not bind is then looked up
// in the session's own table.

// Binds key in the table to a tmux command string.
void BindKey(std::string_view table, std::string_view key, const std::string& command);
// Makes table `to` hold every binding of table `from` (list-keys printed as
// tmux commands, read back under the other name), repeat flags included.
errors::Status CopyKeyTable(std::string_view from, std::string_view to);
// Removes every binding of the table, and with the last one the table.
void RemoveKeyTable(std::string_view table);
// The value of a global session option ("prefix").
errors::Result<std::string> GlobalOption(std::string_view option);
// The sessions whose option has the value.
std::vector<std::string> SessionsWithOption(std::string_view option, std::string_view value);
// Unsets a session's own value of an option; the global one applies again.
void UnsetOption(std::string_view session, std::string_view option);

// Command strings for key bindings, quoted for tmux's parser.
// Selects the named window of the client's session.
std::string SelectWindowCommand(std::string_view window);
// Runs a shell command with run-shell in the background; it reaches sh
// exactly as given. Whatever it writes on standard output, and its exit
// status when not 0, tmux shows over the pane, so it must do neither.
std::string RunShellCommand(std::string_view shellCommand);
// The same with the name of the client whose key runs it appended as one
// more shell word.
std::string RunShellCommandForClient(std::string_view shellCommand);
// In the named window runs otherwise (a tmux command string), elsewhere
// selects the named window.
std::string ToggleWindowCommand(std::string_view window, const std::string& otherwise);
// Moves the client to the key table, where it reads its next key.
std::string SwitchKeyTableCommand(std::string_view table);
// Types the key into the client's pane.
std::string SendKeyToPaneCommand(std::string_view key);
// The shell command a pane's ttyd runs: attach through a session of its own
// grouped with the stream's session (so each viewer's window choice is its
// own), showing the pane's window. options are set on that session at every
// attach: a new session takes tmux's global options, whose status line would
// show viewers the host's name and a clock. Its client does not size the
// window (tmux's ignore-size, which tmux honours while some other client is
// attached anywhere): the owner's does, and a smaller client shows the part
// of the window that fits, from its top left (checked with tmux 3.3a: the
// view follows the window's active pane's cursor, which in an agent window
// is the agent pane's, at the top left).
std::string GroupAttachCommand(std::string_view session, std::string_view group, std::string_view window,
                               const std::vector<std::pair<std::string, std::string>>& options = {});

// --- workspaces ---

// The lobby and every stream share one layout: an info screen window, a
// help screen window, the environment, the status bar, and the info window
// selected.
struct Workspace {
  std::string session;
  std::string dir;  // working directory of its windows; empty keeps ours
  std::string infoCommand;
  std::string helpCommand;
  // The session's environment: set, and taken out of what the tmux server
  // has of its own.
  std::vector<std::pair<std::string, std::string>> environment;
  std::vector<std::string> removed;
  std::vector<std::pair<std::string, std::string>> options;
};
// Creates the workspace session; only the session's creation can fail it.
// The info window starts with the session, before its environment can be
// set, so its command is given that environment itself.
errors::Status NewWorkspace(const Workspace& w);

}  // namespace orvane::tmux
