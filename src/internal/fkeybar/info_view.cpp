/*
 * Turns the model's fields into the text of one screen. The phase picks the page first, and an
 * open subpage counts only when no broadcast is starting, live or stopping. Each page is gathered
 * as a list of lines and joined; a row with the keys that work in that phase is then padded down
 * towards the bottom. Drawing changes nothing in the model, so what shows is what the update side
 * last set. Strings from the control socket or the transcripts lose their control characters
 * before they are cut or styled.
 */
#include <algorithm>
#include <string>
#include <vector>

#include "internal/fkeybar/info.h"
#include "internal/styles/styles.h"
#include "termstyle/termstyle.h"

namespace orvane::fkeybar {
namespace {

constexpr std::string_view kBanner = "REDAVADI ZORUZIVIR UDEZOZ";
constexpr std::string_view kVersion = "  v0.1.0";
// Resume-list prompts longer than this many bytes are cut.
constexpr size_t kPromptBytes = 50;

// Matched to menuItems by index, as is the switch in handleMenuKey: a change of order must be made
// in all three.
const char* const kMenuDescriptions[] = {"Launch tmux + Claude", "Pick a previous Claude session",
                                         "Configure broadcast options", "Exit orvane"};

struct Setting {
  const char* label;
  const char* description;
};
// The row order is what SettingsIndex means: 0 flips PromptSharing and 1 ShareProjectInfo in
// handleSettingsKey, and on[] in viewSettings follows it too.
constexpr Setting kSettings[] = {
    {"Share prompts with viewers", "Show Claude prompts in the viewer overlay"},
    {"Share project info", "Send workspace/project name to viewers"},
};

// key is a function key's number and not its label: FKeyName makes the label, which depends on
// VSCode.
struct Chip {
  int key;
  const char* action;
};
constexpr Chip kInfoChips[] = {{1, " Workspace"}, {2, " New"},     {3, " ◀"},    {4, " ▶"},
                               {5, " Close"},     {6, " Restart"}, {9, " Help"}, {10, " Stop"}};

std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

std::string rule() {
  std::string r;
  for (int i = 0; i < 41; ++i) r += "─";
  return styles::Dim.Render(r);
}

std::string chips(std::initializer_list<std::pair<const char*, const char*>> list) {
  std::string out = " ";
  bool first = true;
  for (const auto& [key, action] : list) {
    if (!first) out += "  ";
    first = false;
    out += styles::RenderFKeyEntry(key, action);
  }
  return out;
}

// Text that came from outside (control socket, transcripts): no control
// characters reach the terminal.
std::string safe(const std::string& s) { return termstyle::StripControl(s); }

// Steps by whole UTF-8 characters, whose length the first byte tells, so that none is split: 0xE2
// is at least 0xE0 and below 0xF0, so three bytes. A character cut short at the end gives what is
// left of it, since substr stops there.
std::string spacedCode(const std::string& code) {
  std::string out;
  size_t i = 0;
  bool first = true;
  while (i < code.size()) {
    size_t len = 1;
    auto b = static_cast<unsigned char>(code[i]);
    if (b >= 0xF0) len = 4;
    else if (b >= 0xE0) len = 3;
    else if (b >= 0xC0) len = 2;
    if (!first) out += "       ";
    first = false;
    out += "  " + code.substr(i, len) + "   ";
    i += len;
  }
  return out;
}

}  // namespace

std::string PadToKeyRow(const std::string& page, const std::string& keyRow, int height) {
  auto lf = [](const std::string& s) { return static_cast<int>(std::count(s.begin(), s.end(), '\n')); };
  int pad = height - lf(page) - lf(keyRow) - 2;
  if (pad < 0) pad = 0;
  return page + std::string(static_cast<size_t>(pad), '\n') + keyRow;
}

std::string InfoModel::viewMenu() const {
  std::vector<std::string> l = {"", " " + styles::Title.Render(kBanner) + styles::Dim.Render(kVersion),
                                " " + rule(), ""};
  if (!StartError.empty()) {
    l.push_back("  " + styles::Title.Render("✗ The broadcast did not start: " + safe(StartError)));
    l.push_back("");
  }
  for (size_t i = 0; i < menuItems.size(); ++i) {
    if (static_cast<int>(i) == MenuIndex) l.push_back("  " + styles::FKeyAction.Render("▸ " + menuItems[i]));
    else l.push_back("    " + menuItems[i]);
    // The test keeps a fifth menu item from reading past the four descriptions.
    l.push_back("    " + styles::Dim.Render(i < 4 ? kMenuDescriptions[i] : ""));
    l.push_back("");
  }
  l.push_back(chips({{"↑↓", " Navigate"}, {"⏎", " Select"}, {"q", " Quit"}}));
  return join(l);
}

std::string InfoModel::viewSettings() const {
  std::vector<std::string> l = {"", " " + styles::Title.Render("SETTINGS"), " " + rule(), ""};
  const bool on[] = {PromptSharing, ShareProjectInfo};
  for (int i = 0; i < 2; ++i) {
    std::string marker = i == SettingsIndex ? "  ▸" : "   ";
    l.push_back(marker + " [" + (on[i] ? "x" : " ") + "] " + kSettings[i].label);
    l.push_back("      " + styles::Dim.Render(kSettings[i].description));
    l.push_back("");
  }
  // Set by the environment the orchestrator started with, not here.
  l.push_back(std::string("    Secret redaction: ") + (Redact ? "on" : "off"));
  l.push_back("      " + styles::Dim.Render(Redact ? "Secrets are hidden before anything reaches the server"
                                                   : "ORVANE_REDACT=0: secrets reach the server as they are"));
  l.push_back("");
  l.push_back(chips({{"↑↓", " Navigate"}, {"⏎", " Toggle"}, {"Esc", " Back"}}));
  return join(l);
}

std::string InfoModel::viewSessions() const {
  std::vector<std::string> l = {"", " " + styles::Title.Render("RESUME SESSION"), " " + rule(), ""};
  if (Sessions.empty()) {
    l.push_back("  No sessions found for this project.");
    l.push_back("");
    l.push_back("  " + styles::Dim.Render("Sessions are stored in ~/.claude/projects/"));
  } else {
    // One past the last visible entry: with 10 sessions and SessionScroll 4 it is min(10, 4 + 6) =
    // 10, so entries 4 to 9 show. handleSessionsKey moves SessionScroll to keep the chosen entry
    // in this range.
    int end = std::min(static_cast<int>(Sessions.size()), SessionScroll + kVisibleSessions);
    for (int i = SessionScroll; i < end; ++i) {
      const sessionEntry& e = Sessions[static_cast<size_t>(i)];
      std::string marker = i == SessionIndex ? "  ▸" : "   ";
      l.push_back(marker + " " + termstyle::CutBytes(safe(e.ID), 8) + "  " + safe(e.Updated));
      // Stripped before the tests, so a prompt with nothing left counts as empty, and the byte
      // limit applies to what is shown; the three dots come on top of it.
      std::string prompt = safe(e.Prompt);
      if (prompt.empty()) prompt = "(no prompt)";
      else if (prompt.size() > kPromptBytes) prompt = termstyle::CutBytes(prompt, kPromptBytes) + "...";
      l.push_back("      " + styles::Dim.Render(prompt));
    }
  }
  l.push_back("");
  l.push_back(chips({{"↑↓", " Navigate"}, {"⏎", " Select"}, {"Esc", " Back"}}));
  return join(l);
}

std::string InfoModel::viewStarting() const {
  return join({"", " " + styles::Title.Render(kBanner), " " + rule(), "", "  Starting broadcast...", "",
               "  [✓] Creating tmux session", "  [✓] Starting Claude Code",
               "  [ ] Connecting to server...", "", "  > Please wait..."});
}

// Drawn for "stopping" as well as "live". The code, the link and the panes each take their blank
// line with them when there is nothing to show.
std::string InfoModel::viewLive() const {
  std::vector<std::string> l = {
      "", " " + styles::Live.Render("● LIVE") + "  " + styles::Title.Render(kBanner), " " + rule(), "",
      "  Stream:  " + termstyle::PadRight(safe(StreamID), 12) + "  Viewers: " + std::to_string(Viewers),
      "  Uptime:  " + safe(Uptime),
      "  Secrets: " + (Redact ? std::to_string(Redactions) + " hidden" : std::string("not hidden (redaction off)"))};
  if (!Reconnecting.empty())
    l.push_back("  Server:  " + styles::Title.Render("⟳ reconnecting") + " (" + safe(PaneNames(Reconnecting, Panes)) + ")");
  if (MetadataDropped > 0)
    l.push_back("  " + styles::Dim.Render(std::to_string(MetadataDropped) + " metadata messages dropped while away"));
  l.push_back("");
  std::string pin = safe(PinCode);
  if (!pin.empty()) {
    l.push_back("  " + styles::Title.Render("JOIN CODE:"));
    l.push_back("");
    for (const auto& row : renderBigPIN(pin)) l.push_back("  " + row);
    l.push_back("  " + styles::Dim.Render(spacedCode(pin)));
  }
  const std::vector<std::string> news = viewJoinCodeNews();
  l.insert(l.end(), news.begin(), news.end());
  // One blank line closes the code and its news together, when either was drawn.
  if (!pin.empty() || !news.empty()) l.push_back("");
  std::string url = safe(URL);
  if (!url.empty()) {
    l.push_back("  " + styles::Title.Render("LINK:") + "  " + url);
    l.push_back("");
  }
  if (!Panes.empty()) {
    l.push_back("  Panes: " + std::to_string(Panes.size()));
    for (const auto& p : Panes) {
      auto has = [&](const std::vector<std::string>& ids) { return std::find(ids.begin(), ids.end(), p.PaneId) != ids.end(); };
      // Failed is tested first, so a pane in both lists shows as ended.
      const char* note = has(Failed) ? "  ✗ terminal server ended: not broadcast" : has(Reconnecting) ? "  ⟳ reconnecting" : "";
      l.push_back(std::string(p.Active ? " ▸" : "  ") + " " + safe(p.Name) + note);
    }
    l.push_back("");
  }
  return join(l);
}

std::vector<std::string> InfoModel::viewJoinCodeNews() const {
  std::vector<std::string> l;
  if (WrongJoinCodes > 0)
    l.push_back("  " + styles::Title.Render(WrongJoinCodes == 1 ? std::string("1 wrong join code was tried")
                                                               : std::to_string(WrongJoinCodes) +
                                                                     " wrong join codes were tried"));
  // A request under way returns early, which hides the last error and the key for another request.
  if (NewPinPending) {
    l.push_back("  " + styles::Dim.Render("Asking the server for a new join code..."));
    return l;
  }
  if (!NewPinError.empty()) l.push_back("  " + styles::Title.Render("✗ " + safe(NewPinError)));
  // Offered just when a line above gives a reason for it, and in the one phase where handleKey
  // takes n.
  if (!l.empty() && Phase == "live")
    l.push_back("  " + styles::RenderFKeyEntry("n", " New join code") + "  " +
                styles::Dim.Render("viewers then need the new code to type"));
  return l;
}

std::string InfoModel::renderInfoFKeyRow() const {
  // Only the keys that do something now: before a stream there is no pane to
  // act on (F10 stops a start under way, and nothing in the menu), and while
  // it stops only the windows change.
  auto acts = [&](int key) {
    if (Phase == "live") return true;
    if (Phase == "stopping") return key == 1 || key == 9;
    if (Phase == "starting") return key == 9 || key == 10;
    return key == 9;
  };
  std::string line = " ";
  bool first = true;
  // While starting, this leaves the chips for 9 and 10; first makes sure that skipped chips leave
  // no gap.
  for (const auto& c : kInfoChips) {
    if (!acts(c.key)) continue;
    if (!first) line += " ";
    first = false;
    line += styles::RenderFKeyEntry(FKeyName(c.key, VSCode), c.action);
  }
  return line;
}

std::string InfoModel::View() const {
  if (Width == 0 || Height == 0) return "";
  std::string page;
  // Same order as handleKey: Phase before SubView. A status does not clear SubView, so an open
  // settings page is covered by the live page and comes back when the phase is none of these
  // three.
  if (Phase == "live" || Phase == "stopping") page = viewLive();
  else if (Phase == "starting") page = viewStarting();
  else if (SubView == "settings") page = viewSettings();
  else if (SubView == "sessions") page = viewSessions();
  else page = viewMenu();
  return PadToKeyRow(page, renderInfoFKeyRow(), Height);
}

}  // namespace orvane::fkeybar
