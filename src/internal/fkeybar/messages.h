// The messages of the screens, and the commands that make them.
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

// A status line of the event stream. No Status or no Panes: nothing new of
// that (no Panes also: the server has no pane list yet).
struct statusUpdatedMsg {
  std::optional<StatusResponse> Status;
  std::optional<std::vector<types::PaneStatus>> Panes;
};

// Time to redraw the uptime (info screen, while live).
struct uptimeTickMsg {};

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

// The orchestrator could not be asked to quit: nobody answers the socket.
struct orchestratorGoneMsg {};

// The start request did not reach the orchestrator, or it refused it.
struct startFailedMsg {
  std::string Why;
};

using Msg = std::variant<termui::KeyMsg, termui::WindowSizeMsg, statusUpdatedMsg, uptimeTickMsg,
                         sessionsLoadedMsg, orchestratorGoneMsg, startFailedMsg>;
using Cmd = termui::Cmd<Msg>;

// Waits for the next status line of feed, connecting (again) when needed and
// trying every kReconnectInterval while the orchestrator is away; a screen
// issues it again after each statusUpdatedMsg, so it holds one stream and
// wakes only when there is something to draw.
Cmd WaitStatus(std::shared_ptr<EventFeed> feed);

// True when TERM_PROGRAM is exactly "vscode": keys are then shown as the
// tmux prefix and a digit ("^b1"), as the workspace binds them.
bool DetectVSCode();

// The label of F-key n (1..10) in either variant: "F1" / "^b1", "F10" / "^b0".
std::string FKeyName(int n, bool vscode);

}  // namespace orvane::fkeybar
