#include "internal/fkeybar/messages.h"

#include "config/config.h"

#include <cstdlib>
#include <string_view>

namespace orvane::fkeybar {

Cmd scheduleStatusTick() {
  return termui::Tick<Msg>(kPollInterval, [] { return statusTickMsg{}; });
}

bool DetectVSCode() {
  return config::Current()->termProgram == "vscode";
}

std::string FKeyName(int n, bool vscode) {
  if (vscode) return "^b" + std::to_string(n % 10);
  return "F" + std::to_string(n);
}

}  // namespace orvane::fkeybar
