// The screen windows of orvane's sessions (the info and help screens, the
// key bar): their command line, and the choice of the workspace window
// behind them (`orvane select-workspace`).
#pragma once

#include <optional>
#include <string>

namespace orvane::stream {

// The command line (for sh -c) of a screen window: orvane-fkeybar beside exe
// with args, or exe's own "fkeybar" command when that program is not there,
// prefixed with TERM_PROGRAM=<value> when that is set; the paths and the value
// are shell words, args is taken as it stands.
std::string screenCommand(const std::string& exe, const std::string& args);

// Selects the most recently active window other than info and help of the
// session tmux considers current; the info window when there is none.
void SelectWorkspaceWindow();

// The index of the window SelectWorkspaceWindow picks from list-windows
// output lines "<activity> <index> <name>".
std::optional<std::string> PickWorkspaceWindow(const std::string& listWindowsOutput);

}  // namespace orvane::stream
