// The messages of the screens' polling cycle, and the commands that make them.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "internal/fkeybar/client.h"
#include "internal/types/records.h"
#include "termui/termui.h"

namespace orvane::fkeybar {

// The screens poll the control socket this often.
inline constexpr std::chrono::milliseconds kPollInterval{1000};

// Time to poll again (also the help screen's slow tick).
struct statusTickMsg {};

// The result of a poll. No Status: only panes were asked for (or none came);
// no Panes: the request failed or the server has no list yet.
struct statusUpdatedMsg {
  std::optional<StatusResponse> Status;
  std::optional<std::vector<types::PaneStatus>> Panes;
};

// The status request failed (info screen only).
struct statusErrorMsg {};

// One transcript in the resume list.
struct sessionEntry {
  std::string ID;       // sessionId
  std::string Prompt;   // firstPrompt
  std::string Updated;  // lastUpdated, as relative time ("5 mins ago")
  int64_t Count = 0;    // messageCount
};

// The project's transcripts, read for the resume page.
struct sessionsLoadedMsg {
  std::vector<sessionEntry> Sessions;
};

using Msg = std::variant<termui::KeyMsg, termui::WindowSizeMsg, statusTickMsg, statusUpdatedMsg,
                         statusErrorMsg, sessionsLoadedMsg>;
using Cmd = termui::Cmd<Msg>;

// Delivers one statusTickMsg after kPollInterval.
Cmd scheduleStatusTick();

// True when TERM_PROGRAM is exactly "vscode": keys are then shown as the
// tmux prefix and a digit ("^b1"), as the workspace binds them.
bool DetectVSCode();

// The label of F-key n (1..10) in either variant: "F1" / "^b1", "F10" / "^b0".
std::string FKeyName(int n, bool vscode);

}  // namespace orvane::fkeybar
