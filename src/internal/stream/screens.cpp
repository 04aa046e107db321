#include <sstream>

#include "config/config.h"
#include "internal/stream/screens.h"
#include "internal/tmux/tmux.h"
#include "internal/util/shell.h"
#include "internal/util/util.h"

namespace orvane::stream {

std::string screenCommand(const std::string& exe, const std::string& args) {
  // The screens' own program maps a fraction of what orvane does, and six or
  // more screens live as long as the broadcast; a lone orvane runs them itself.
  const std::string own = util::ProgramBeside(exe, "orvane-fkeybar");
  std::string cmd = (own.empty() ? util::ShellQuote(exe) + " fkeybar" : util::ShellQuote(own)) + " " + args;
  if (auto tp = config::Current()->termProgram; !tp.empty()) cmd = "TERM_PROGRAM=" + util::ShellQuote(tp) + " " + cmd;
  return cmd;
}


std::optional<std::string> PickWorkspaceWindow(const std::string& output) {
  std::optional<std::string> bestActivity, bestIndex;
  std::istringstream in(output);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // activity, index, and the name with whatever blanks it holds
    size_t a = line.find(' ');
    if (a == std::string::npos) continue;
    size_t b = line.find(' ', a + 1);
    if (b == std::string::npos) continue;
    std::string activity = line.substr(0, a), index = line.substr(a + 1, b - a - 1),
                name = line.substr(b + 1);
    if (tmux::IsScreenWindow(name)) continue;
    // Activities are Unix seconds of equal length, so text order is time order.
    if (!bestActivity || activity > *bestActivity) {
      bestActivity = activity;
      bestIndex = index;
    }
  }
  return bestIndex;
}

void SelectWorkspaceWindow() {
  auto out = tmux::ClientSessionWindows();
  if (!out) return;
  if (auto index = PickWorkspaceWindow(*out)) tmux::SelectClientWindow(*index);
  // The lobby has no workspace window: its help goes back to the info.
  else tmux::SelectClientWindow("=" + std::string(tmux::kInfoWindow));
}

}  // namespace orvane::stream
