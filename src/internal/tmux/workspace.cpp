#include "internal/tmux/tmux.h"
#include "internal/util/shell.h"

namespace orvane::tmux {
namespace {

// command, run with the workspace's environment by the shell that runs it.
std::string withEnvironment(const Workspace& w, const std::string& command) {
  std::string out;
  for (const auto& [name, value] : w.environment) out += "export " + name + "=" + util::ShellQuote(value) + "; ";
  for (const auto& name : w.removed) out += "unset " + name + "; ";
  return out + command;
}

}  // namespace

errors::Status NewWorkspace(const Workspace& w) {
  std::vector<std::string> create{"new-session", "-d", "-s", w.session};
  if (!w.dir.empty()) create.insert(create.end(), {"-c", w.dir});
  create.insert(create.end(), {"-n", kInfoWindow, "sh", "-c", withEnvironment(w, w.infoCommand)});
  if (auto st = RunChecked(std::move(create)); !st) return st;
  // Before the help window, so that it starts with them; one tmux call.
  std::vector<Command> environment;
  for (const auto& [name, value] : w.environment)
    environment.push_back({"set-environment", "-t", Session(w.session), name, value});
  for (const auto& name : w.removed) environment.push_back({"set-environment", "-r", "-t", Session(w.session), name});
  (void)RunSequence(environment);
  for (const auto& [option, value] : w.options) SetOption(w.session, option, value);
  (void)NewWindow(w.session, kHelpWindow, w.helpCommand);
  SelectWindow(w.session, kInfoWindow);
  return {};
}

}  // namespace orvane::tmux
