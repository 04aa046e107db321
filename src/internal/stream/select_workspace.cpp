/*
 * Lists the windows of tmux's current session, has PickWorkspaceWindow choose one from the printed
 * lines, and selects it by index with a second tmux command.
 */
#include <sstream>

#include "internal/stream/workspace.h"
#include "proc/proc.h"

namespace orvane::stream {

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
    if (name == "info" || name == "help") continue;
    // Activities are Unix seconds of equal length, so text order is time order.
    if (!bestActivity || activity > *bestActivity) {
      // Only a strictly later activity replaces the choice, so of "100 1 a" and "100 2 b" index 1
      // stays.
      bestActivity = activity;
      bestIndex = index;
    }
  }
  return bestIndex;
}

void SelectWorkspaceWindow() {
  proc::Options o;
  // The name comes last because it may hold blanks; the parser splits at the first two only.
  o.argv = {"tmux", "list-windows", "-F", "#{window_activity} #{window_index} #{window_name}"};
  auto out = proc::Run(o);
  if (!out || !out->Ok()) return;
  auto index = PickWorkspaceWindow(out->out);
  // With only info and help open, the current window stays.
  if (!index) return;
  proc::Options sel;
  sel.argv = {"tmux", "select-window", "-t", ":" + *index};
  (void)proc::Run(sel);
}

}  // namespace orvane::stream
