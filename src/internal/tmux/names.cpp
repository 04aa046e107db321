#include <algorithm>

#include "internal/tmux/tmux.h"
#include "internal/util/shell.h"

namespace orvane::tmux {
namespace {

// s as a tmux double-quoted string: backslash, double quote and dollar
// (environment expansion) escaped.
std::string tmuxQuote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"' || c == '$') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// s with every "#" doubled, so format expansion gives s back.
std::string formatEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    out += c;
    if (c == '#') out += '#';
  }
  return out;
}

}  // namespace

std::string StreamSession(std::string_view streamID) { return "orvane-" + std::string(streamID); }

std::string TtydSession(std::string_view session, std::string_view paneId) {
  return std::string(session) + "-ttyd-" + std::string(paneId);
}

bool IsScreenWindow(std::string_view window) { return window == kInfoWindow || window == kHelpWindow; }

bool IsAgentWindow(std::string_view w) {
  if (w == kMainWindow) return true;
  if (w.size() <= 4 || w.substr(0, 4) != "pane") return false;
  return std::all_of(w.begin() + 4, w.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string Session(std::string_view session) { return "=" + std::string(session) + ":"; }

std::string Window(std::string_view session, std::string_view window) {
  return Session(session) + "=" + std::string(window);
}

std::string Pane(std::string_view session, std::string_view window) { return Window(session, window) + ".0"; }

std::string SelectWindowCommand(std::string_view window) {
  // The client's own session: the binding runs in it, whichever it is.
  return "select-window -t :=" + std::string(window);
}

// A binding's command is parsed by tmux when the key is pressed, and some of
// it again: if-shell parses the command it picks, and run-shell expands
// formats in its shell command before sh sees it. So a shell command goes
// through, from the inside out: "#" doubled (for run-shell's format
// expansion), and one tmux double-quoted string per parse (for tmux's parser,
// where \, " and $ are special).
std::string RunShellCommand(std::string_view shellCommand) {
  return "run-shell -b " + tmuxQuote(formatEscape(shellCommand));
}

std::string RunShellCommandForClient(std::string_view shellCommand) {
  // Expanded when the key is pressed; q: makes the name one shell word.
  return "run-shell -b " + tmuxQuote(formatEscape(shellCommand) + " #{q:client_name}");
}

std::string SwitchKeyTableCommand(std::string_view table) { return "switch-client -T " + tmuxQuote(table); }

std::string SendKeyToPaneCommand(std::string_view key) { return "send-keys " + tmuxQuote(key); }

std::string ToggleWindowCommand(std::string_view window, const std::string& otherwise) {
  const std::string w(window);
  return "if-shell -F " + tmuxQuote("#{==:#{window_name}," + w + "}") + " " + tmuxQuote(otherwise) + " " +
         tmuxQuote(SelectWindowCommand(w));
}

std::string GroupAttachCommand(std::string_view session, std::string_view group, std::string_view window,
                               const std::vector<std::pair<std::string, std::string>>& options) {
  // Commands whose target is a session only take "=name" as exact.
  const std::string g(group), exactGroup = "=" + g, exactSession = "=" + std::string(session);
  // One tmux call sets every option and selects the window: a lone ";"
  // argument separates tmux commands, and so would one that ends in ";"
  // unless its last ";" is escaped.
  auto literal = [](std::string s) {
    if (!s.empty() && s.back() == ';') s.insert(s.size() - 1, "\\");
    return util::ShellQuote(s);
  };
  std::string setup = "tmux";
  for (const auto& [option, value] : options)
    setup += " set-option -t " + util::ShellQuote(Session(g)) + " " + literal(option) + " " + literal(value) + " ';'";
  return "{ tmux has-session -t " + util::ShellQuote(exactGroup) + " 2>/dev/null || tmux new-session -d -t " +
         util::ShellQuote(exactSession) + " -s " + util::ShellQuote(g) + "; } && " + setup + " select-window -t " +
         util::ShellQuote(Window(g, window)) + " && tmux attach -f ignore-size -t " +
         util::ShellQuote(exactGroup);
}

}  // namespace orvane::tmux
