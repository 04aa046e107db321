#include "internal/fkeybar/info.h"

#include <algorithm>

namespace orvane::fkeybar {
namespace {

constexpr int kLastMenuItem = 3;
constexpr int kLastSetting = 1;

}  // namespace

InfoModel NewInfoModel(const std::string& streamID) {
  InfoModel m(NewClient());
  m.StreamID = streamID;
  m.Phase = "menu";
  m.menuItems = {"Start Streaming", "Resume Session", "Settings", "Quit"};
  m.PromptSharing = true;
  m.ShareProjectInfo = true;
  m.VSCode = DetectVSCode();
  m.loadSessions = ScanSessionEntries;
  return m;
}

std::string UptimeMinutes(int64_t seconds) {
  if (seconds < 60) return "<1m";
  const int64_t m = seconds / 60;
  if (m < 60) return std::to_string(m) + "m";
  return std::to_string(m / 60) + "h" + std::to_string(m % 60) + "m";
}

Cmd InfoModel::updateUptime() {
  if (!LiveSeconds || (Phase != "live" && Phase != "stopping")) return {};
  using namespace std::chrono;
  const int64_t age = *LiveSeconds + duration_cast<seconds>(steady_clock::now() - LiveAt).count();
  Uptime = UptimeMinutes(age);
  if (UptimeTicking) return {};
  UptimeTicking = true;
  // Just past the next whole minute of the stream's age.
  const auto wait = seconds(60 - age % 60) + milliseconds(50);
  return termui::Tick<Msg>(wait, [] { return uptimeTickMsg{}; });
}

Cmd InfoModel::Init() { return WaitStatus(feed); }

Cmd InfoModel::Update(const Msg& msg) {
  if (std::holds_alternative<uptimeTickMsg>(msg)) {
    UptimeTicking = false;
    return updateUptime();
  }
  if (auto* ws = std::get_if<termui::WindowSizeMsg>(&msg)) {
    Width = ws->Width;
    Height = ws->Height;
    return {};
  }
  if (auto* k = std::get_if<termui::KeyMsg>(&msg)) return handleKey(k->Key);
  if (std::holds_alternative<orchestratorGoneMsg>(msg)) return termui::Quit<Msg>();
  if (auto* up = std::get_if<statusUpdatedMsg>(&msg)) {
    if (up->Status) {
      // The orchestrator's phase always wins; texts it has not filled in
      // (yet, or any more) keep what the screen knew.
      Phase = up->Status->Phase;
      Viewers = up->Status->Viewers;
      Uptime = up->Status->Uptime;
      Reconnecting = up->Status->Reconnecting;
      Failed = up->Status->Failed;
      MetadataDropped = up->Status->MetadataDropped;
      WrongJoinCodes = up->Status->WrongJoinCodes;
      NewPinPending = up->Status->NewPinPending;
      NewPinError = up->Status->NewPinError;
      StartError = up->Status->StartError;
      Redact = up->Status->Redact;
      Redactions = up->Status->Redactions;
      if (!up->Status->StreamID.empty()) StreamID = up->Status->StreamID;
      if (!up->Status->URL.empty()) URL = up->Status->URL;
      if (!up->Status->PinCode.empty()) PinCode = up->Status->PinCode;
      LiveSeconds = up->Status->UptimeSeconds;
      LiveAt = std::chrono::steady_clock::now();
    }
    if (up->Panes) Panes = *up->Panes;
    return termui::Batch<Msg>(WaitStatus(feed), updateUptime());
  }
  if (auto* failed = std::get_if<startFailedMsg>(&msg)) {
    // Back to the menu, which says why: nothing else would end the wait.
    if (Phase == "starting") Phase = "menu";
    StartError = failed->Why;
    return {};
  }
  if (auto* loaded = std::get_if<sessionsLoadedMsg>(&msg)) {
    Sessions = loaded->Sessions;
    SessionIndex = 0;
    SessionScroll = 0;
    return {};
  }
  return {};
}

Cmd InfoModel::quitOrvane() const {
  // The orchestrator ends the lobby, and this screen with it; one that does
  // not answer cannot, and the screen ends on its own.
  return Cmd([c = client]() -> std::optional<Msg> {
    if (c.PostStop()) return std::nullopt;
    return Msg(orchestratorGoneMsg{});
  });
}

Cmd InfoModel::handleKey(const std::string& key) {
  if (Phase == "live" || Phase == "starting" || Phase == "stopping") {
    // The window must stay: F1 comes back to it. Ctrl-C still ends the
    // screen, as it would any program.
    if (key == "ctrl+c") return termui::Quit<Msg>();
    // The orchestrator's status tells how the request went; the reply is
    // neither awaited nor shown.
    if (key == "n" && Phase == "live") return Cmd([c = client] { (void)c.PostNewPin(); });
    return {};
  }
  if (SubView == "sessions") return handleSessionsKey(key);
  if (SubView == "settings") return handleSettingsKey(key);
  return handleMenuKey(key);
}

Cmd InfoModel::handleMenuKey(const std::string& key) {
  if (key == "k" || key == "up") {
    MenuIndex = std::max(0, MenuIndex - 1);
  } else if (key == "j" || key == "down") {
    MenuIndex = std::min(kLastMenuItem, MenuIndex + 1);
  } else if (key == "q" || key == "ctrl+c") {
    return quitOrvane();
  } else if (key == "enter" || key == " ") {
    switch (MenuIndex) {
      case 0: {
        // The orchestrator's phase tells how the start goes once it has it.
        Phase = "starting";
        return startCmd();
      }
      case 1:
        SubView = "sessions";
        if (loadSessions) {
          return Cmd([load = loadSessions]() -> Msg { return sessionsLoadedMsg{load()}; });
        }
        return {};
      case 2:
        SubView = "settings";
        return {};
      default:
        return quitOrvane();
    }
  }
  return {};
}

Cmd InfoModel::startCmd(const std::string& claudeResumeID) {
  StartError.clear();
  return Cmd([c = client, ps = PromptSharing, spi = ShareProjectInfo, claudeResumeID]() -> std::optional<Msg> {
    if (auto st = c.PostStartStream(ps, spi, claudeResumeID); !st) return startFailedMsg{st.error().message};
    return std::nullopt;
  });
}

Cmd InfoModel::handleSettingsKey(const std::string& key) {
  if (key == "k" || key == "up") {
    SettingsIndex = std::max(0, SettingsIndex - 1);
  } else if (key == "j" || key == "down") {
    SettingsIndex = std::min(kLastSetting, SettingsIndex + 1);
  } else if (key == " " || key == "enter") {
    if (SettingsIndex == 0) PromptSharing = !PromptSharing;
    else ShareProjectInfo = !ShareProjectInfo;
  } else if (key == "esc") {
    SubView.clear();
  }
  return {};
}

Cmd InfoModel::handleSessionsKey(const std::string& key) {
  int n = static_cast<int>(Sessions.size());
  if (key == "k" || key == "up") {
    if (SessionIndex > 0) {
      --SessionIndex;
      if (SessionIndex < SessionScroll) SessionScroll = SessionIndex;
    }
  } else if (key == "j" || key == "down") {
    if (SessionIndex < n - 1) {
      ++SessionIndex;
      if (SessionIndex >= SessionScroll + kVisibleSessions)
        SessionScroll = SessionIndex - (kVisibleSessions - 1);
    }
  } else if (key == "enter" && SessionIndex >= 0 && SessionIndex < n) {
    // The broadcast starts with the chosen conversation resumed in the main
    // pane, with the settings of a new start.
    SubView.clear();
    Phase = "starting";
    return startCmd(Sessions[static_cast<size_t>(SessionIndex)].ID);
  } else if (key == "esc" || key == "enter") {
    SubView.clear();
  }
  return {};
}

}  // namespace orvane::fkeybar
