#include <chrono>
#include <thread>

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

constexpr int kNewSessionRetries = 3;
constexpr auto kNewSessionRetryDelay = std::chrono::milliseconds(100);

}  // namespace

errors::Status NewWorkspace(const Workspace& w) {
  std::vector<std::string> create{"new-session", "-d", "-s", w.session};
  if (!w.dir.empty()) create.insert(create.end(), {"-c", w.dir});
  create.insert(create.end(), {"-n", kInfoWindow, "sh", "-c", withEnvironment(w, w.infoCommand)});
  // A session of the same name killed just before may have been the server's
  // last: the server is then exiting while this client connects, and tmux
  // answers "server exited unexpectedly". A later try starts a new server.
  errors::Status created = RunChecked(create);
  for (int retry = 0; retry < kNewSessionRetries && !created &&
                      created.error().message.find("server exited unexpectedly") != std::string::npos;
       ++retry) {
    std::this_thread::sleep_for(kNewSessionRetryDelay);
    created = RunChecked(create);
  }
  if (!created) return created;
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
