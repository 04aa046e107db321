// The F-key bindings. A binding's command is one tmux command string (built
// by the tmux layer, which owns its quoting); a path in it is first made a
// shell word here, so it reaches sh as exactly one word.
#include <cstdlib>
#include <string_view>

#include "config/config.h"
#include "internal/control/control.h"
#include "internal/stream/workspace.h"
#include "internal/util/shell.h"
#include "internal/tmux/tmux.h"

namespace orvane::stream {
namespace {

std::string fkeyRequest(const std::string& sockPath, const std::string& key) {
  return tmux::RunShellCommand("curl -s --unix-socket " + util::ShellQuote(sockPath) + " -X POST " +
                  util::ShellQuote("http://localhost/fkey?key=" + key));
}

}  // namespace

std::vector<FKeyBinding> FKeyBindings(const std::string& exePath, const std::string& sockPath, bool vscode) {
  const std::string selectWorkspace = tmux::RunShellCommand(util::ShellQuote(exePath) + " select-workspace");
  struct Row {
    const char* normalKey;
    const char* vscodeKey;
    std::string command;
  };
  const Row rows[] = {
      {"F1", "1", tmux::ToggleWindowCommand(tmux::kInfoWindow, selectWorkspace)},
      {"F2", "2", fkeyRequest(sockPath, "f2")},
      // The orchestrator moves between agent panes, so it always knows which
      // one the owner looks at.
      {"F3", "3", fkeyRequest(sockPath, "f3")},
      {"F4", "4", fkeyRequest(sockPath, "f4")},
      {"F5", "5", fkeyRequest(sockPath, "f5")},
      {"F6", "6", fkeyRequest(sockPath, "f6")},
      {"F9", "9", tmux::ToggleWindowCommand(tmux::kHelpWindow, selectWorkspace)},
      {"F10", "0", fkeyRequest(sockPath, "f10")},
  };
  std::vector<FKeyBinding> out;
  for (const Row& r : rows) out.push_back({vscode ? r.vscodeKey : r.normalKey, r.command, vscode});
  return out;
}

void BindFKeys(const std::string& sessionName) {
  (void)sessionName;
  const bool vscode = config::Current()->termProgram == "vscode";
  // Without our own path the bindings fall back to the tool found on PATH.
  auto exe = util::ExecutablePath();
  for (const auto& b : FKeyBindings(exe ? *exe : "orvane", control::ControlSocketPath(), vscode))
    tmux::BindKey(b.key, b.command, b.afterPrefix);
}

}  // namespace orvane::stream
