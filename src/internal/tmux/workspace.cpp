#include "internal/tmux/tmux.h"

namespace orvane::tmux {

errors::Status NewWorkspace(const Workspace& w) {
  std::vector<std::string> create{"new-session", "-d", "-s", w.session};
  if (!w.dir.empty()) create.insert(create.end(), {"-c", w.dir});
  create.insert(create.end(), {"-n", kInfoWindow, "sh", "-c", w.infoCommand});
  if (auto st = RunChecked(std::move(create)); !st) return st;
  // Before the help window, so that it starts with them.
  for (const auto& [name, value] : w.environment) SetEnvironment(w.session, name, value);
  for (const auto& [option, value] : w.options) SetOption(w.session, option, value);
  (void)NewWindow(w.session, kHelpWindow, w.helpCommand);
  SelectWindow(w.session, kInfoWindow);
  return {};
}

}  // namespace orvane::tmux
