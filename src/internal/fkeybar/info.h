// The info screen: the owner's control panel in the info window. A menu and
// the sharing settings before a broadcast, a progress page while it starts,
// the live status with the join code in block letters while it runs. It
// draws what the orchestrator's event stream says, when it says it, and
// sends three requests: the start, the quit from the menu (which ends
// orvane), and while live a new join code (key n). The uptime it shows in
// whole minutes, so while the live page is up it redraws once a minute, and
// not otherwise.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "internal/fkeybar/client.h"
#include "internal/fkeybar/messages.h"

namespace orvane::fkeybar {

// How many entries of the resume list are visible at once.
inline constexpr int kVisibleSessions = 6;

struct InfoModel {
  using Msg = fkeybar::Msg;

  int Width = 0;
  int Height = 0;
  std::string StreamID;
  std::string Phase;
  int64_t Viewers = 0;
  std::string Uptime;
  // The stream's age in seconds as of LiveAt, when the orchestrator said.
  std::optional<int64_t> LiveSeconds;
  std::chrono::steady_clock::time_point LiveAt{};
  bool UptimeTicking = false;  // an uptimeTickMsg is on its way
  std::string URL;
  std::string PinCode;
  // The join code's news, as the orchestrator last said: wrong codes tried
  // (0: none), a new code on its way, why the last request failed.
  int64_t WrongJoinCodes = 0;
  bool NewPinPending = false;
  std::string NewPinError;
  // Why the last start failed: the orchestrator's word, or why the request
  // did not reach it. Shown on the menu.
  std::string StartError;
  bool Redact = true;
  int64_t Redactions = 0;
  std::vector<types::PaneStatus> Panes;
  std::vector<std::string> Reconnecting;  // pane ids
  std::vector<std::string> Failed;        // pane ids
  int64_t MetadataDropped = 0;
  int MenuIndex = 0;
  std::vector<std::string> menuItems;
  std::string SubView;
  bool PromptSharing = false;
  bool ShareProjectInfo = false;
  int SettingsIndex = 0;
  std::vector<sessionEntry> Sessions;
  int SessionIndex = 0;
  int SessionScroll = 0;
  Client client;
  std::shared_ptr<EventFeed> feed;
  bool VSCode = false;
  // Lists the project's transcripts for the resume page; runs as a command.
  std::function<std::vector<sessionEntry>()> loadSessions;

  explicit InfoModel(Client c) : client(std::move(c)), feed(client.Events()) {}

  Cmd Init();
  Cmd Update(const Msg& msg);
  std::string View() const;

  // Sets Uptime from LiveSeconds and the clock; while live, the command
  // that redraws it when the minute shown changes (one at a time).
  Cmd updateUptime();
  Cmd handleKey(const std::string& key);
  // Asks the orchestrator to end orvane (the lobby's quit).
  Cmd quitOrvane() const;
  Cmd handleMenuKey(const std::string& key);
  Cmd handleSessionsKey(const std::string& key);
  Cmd handleSettingsKey(const std::string& key);
  // Asks the orchestrator to start; a request that fails yields startFailedMsg.
  Cmd startCmd(const std::string& claudeResumeID = "");
  std::string viewMenu() const;
  std::string viewSettings() const;
  std::string viewSessions() const;
  std::string viewStarting() const;
  std::string viewLive() const;
  // The lines under the join code: wrong codes tried, a new code on its way
  // or why none came, and the key for one; none while there is no news.
  std::vector<std::string> viewJoinCodeNews() const;
  std::string renderInfoFKeyRow() const;
};

InfoModel NewInfoModel(const std::string& streamID);

// An age in whole minutes: "<1m", "59m", "1h0m", "25h3m".
std::string UptimeMinutes(int64_t seconds);

// Five rows of block letters for the join code; 8n - 2 cells for n bytes.
std::array<std::string, 5> renderBigPIN(const std::string& pin);

// The project's Claude Code transcripts, newest first, as resume-list entries.
std::vector<sessionEntry> ScanSessionEntries();

// page, then line feeds so that the key row lands on the second-to-last line
// of a pane height rows tall (none when the page is too tall), then the key row.
std::string PadToKeyRow(const std::string& page, const std::string& keyRow, int height);

}  // namespace orvane::fkeybar
