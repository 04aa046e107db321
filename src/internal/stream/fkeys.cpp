// The F-key bindings. A binding's command is one string that tmux parses when
// the key is pressed, and some of it is parsed again: if-shell parses the
// command it picks, and run-shell expands formats in its shell command before
// sh sees it. So a path goes through, from the inside out: a shell word (for
// sh), "#" doubled (for run-shell's format expansion), and one tmux
// double-quoted string per parse (for tmux's parser, where \, " and $ are
// special). Any path then reaches sh as exactly one word.
#include <cstdlib>
#include <string_view>

#include "internal/control/control.h"
#include "internal/stream/workspace.h"
#include "internal/util/shell.h"
#include "proc/proc.h"

namespace orvane::stream {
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

std::string runShell(const std::string& shellCommand) {
  return "run-shell " + tmuxQuote(formatEscape(shellCommand));
}

std::string toggle(const std::string& window, const std::string& selectWorkspace) {
  return "if-shell -F " + tmuxQuote("#{==:#{window_name}," + window + "}") + " " +
         tmuxQuote(selectWorkspace) + " " + tmuxQuote("select-window -t :" + window);
}

std::string fkeyRequest(const std::string& sockPath, const std::string& key) {
  return runShell("curl -s --unix-socket " + util::ShellQuote(sockPath) + " -X POST " +
                  util::ShellQuote("http://localhost/fkey?key=" + key));
}

}  // namespace

std::vector<std::vector<std::string>> FKeyBindings(const std::string& exePath,
                                                   const std::string& sockPath, bool vscode) {
  const std::string selectWorkspace = runShell(util::ShellQuote(exePath) + " select-workspace");
  struct Row {
    const char* normalKey;
    const char* vscodeKey;
    std::string command;
  };
  const Row rows[] = {
      {"F1", "1", toggle("info", selectWorkspace)},
      {"F2", "2", fkeyRequest(sockPath, "f2")},
      {"F3", "3", "previous-window"},
      {"F4", "4", "next-window"},
      {"F5", "5", fkeyRequest(sockPath, "f5")},
      {"F6", "6", fkeyRequest(sockPath, "f6")},
      {"F9", "9", toggle("help", selectWorkspace)},
      {"F10", "0", fkeyRequest(sockPath, "f10")},
  };
  std::vector<std::vector<std::string>> out;
  for (const Row& r : rows) {
    if (vscode) out.push_back({"bind-key", "-T", "prefix", r.vscodeKey, r.command});
    else out.push_back({"bind-key", "-n", r.normalKey, r.command});
  }
  return out;
}

void BindFKeys(const std::string& sessionName) {
  (void)sessionName;
  const char* tp = std::getenv("TERM_PROGRAM");
  const bool vscode = tp && std::string_view(tp) == "vscode";
  // Without our own path the bindings fall back to the tool found on PATH.
  auto exe = util::ExecutablePath();
  for (const auto& args : FKeyBindings(exe ? *exe : "orvane", control::ControlSocketPath(), vscode)) {
    proc::Options o;
    o.argv = {"tmux"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    (void)proc::Run(o);
  }
}

}  // namespace orvane::stream
