/*
 * Supplies the commands and labels the screens share: a wait that yields one message per stream
 * event and ends empty on stop, and key names in two styles.
 */
#include "internal/fkeybar/messages.h"

#include "config/config.h"

#include <cstdlib>
#include <string_view>

namespace orvane::fkeybar {

Cmd WaitStatus(std::shared_ptr<EventFeed> feed) {
  return Cmd([feed = std::move(feed)](const termui::Context& ctx) -> std::optional<Msg> {
    while (!ctx.Done()) {
      if (auto ev = feed->Next(ctx.StopFd())) return statusUpdatedMsg{std::move(ev->Status), std::move(ev->Panes)};
      // A false result ends the wait with no message.
      if (!ctx.SleepFor(kReconnectInterval)) break;
    }
    return std::nullopt;
  });
}

bool DetectVSCode() {
  return config::Current()->termProgram == "vscode";
}

std::string FKeyName(int n, bool vscode) {
  if (vscode) return "^b" + std::to_string(n % 10);
  return "F" + std::to_string(n);
}

}  // namespace orvane::fkeybar
