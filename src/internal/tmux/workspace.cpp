#include <chrono>
#include <thread>

#include "internal/tmux/tmux.h"

namespace orvane::tmux {
namespace {

// command, without what the workspace removes: a tmux server started earlier
// hands its own environment to the session's first process.
std::string withoutRemoved(const Workspace& w, const std::string& command) {
  std::string out;
  for (const auto& name : w.removed) out += "unset " + name + "; ";
  return out + command;
}

constexpr int kNewSessionRetries = 3;
constexpr auto kNewSessionRetryDelay = std::chrono::milliseconds(100);

}  // namespace

errors::Status NewWorkspace(const Workspace& w) {
  std::vector<std::string> create{"new-session", "-d", "-s", w.session};
  if (!w.dir.empty()) create.insert(create.end(), {"-c", w.dir});
  // The session is made with its environment (-e, tmux 3.2), so the info
  // screen, which starts with it, has it too. In the screen's command line a
  // value (a tracing header's token, say) would show in ps for as long as the
  // screen runs, not for the moment this tmux client runs.
  for (const auto& [name, value] : w.environment) create.insert(create.end(), {"-e", name + "=" + value});
  create.insert(create.end(), {"-n", kInfoWindow, "sh", "-c", withoutRemoved(w, w.infoCommand)});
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
  // Before the help window, so that it starts without them; one tmux call.
  std::vector<Command> environment;
  for (const auto& name : w.removed) environment.push_back({"set-environment", "-r", "-t", Session(w.session), name});
  (void)RunSequence(environment);
  for (const auto& [option, value] : w.options) SetOption(w.session, option, value);
  (void)NewWindow(w.session, kHelpWindow, w.helpCommand);
  SelectWindow(w.session, kInfoWindow);
  return {};
}

}  // namespace orvane::tmux
