/*
 * Turns the messages of the event feed into the bar's one or two lines of text. Init asks for the
 * first wait on the feed and Update asks for another after each status message, while View only
 * reads what Update has stored.
 */
#include "internal/fkeybar/bar.h"

#include "internal/styles/styles.h"
#include "termstyle/termstyle.h"

namespace orvane::fkeybar {
namespace {

// Pane names are cut to this many bytes in the tabs.
constexpr size_t kTabNameBytes = 12;

struct Chip {
  int key;
  const char* action;
};
constexpr Chip kBarChips[] = {{1, " Info"}, {2, " New"},     {3, " ◀"},    {4, " ▶"},
                              {5, " Close (not Main)"}, {6, " Restart"}, {9, " Help"}, {10, " Stop"}};

}  // namespace

BarModel NewBarModel(const std::string&) { return BarModel(NewClient(), DetectVSCode()); }

Cmd BarModel::Init() { return WaitStatus(feed); }

Cmd BarModel::Update(const Msg& msg) {
  if (auto* ws = std::get_if<termui::WindowSizeMsg>(&msg)) {
    Width = ws->Width;
    Height = ws->Height;
    return {};
  }
  if (auto* up = std::get_if<statusUpdatedMsg>(&msg)) {
    // An update that lacks the panes or the status leaves the earlier values alone, so the bar
    // goes on drawing the last known state.
    if (up->Panes) Panes = *up->Panes;
    if (up->Status) {
      Reconnecting = up->Status->Reconnecting;
      Failed = up->Status->Failed;
    }
    // Without this new wait the bar would stop updating. The resize branch must not ask for one,
    // since the feed takes one reader at a time and a wait is already under way.
    return WaitStatus(feed);
  }
  return {};
}

std::string BarModel::renderPaneTabs() const {
  std::string line = " ";
  for (size_t i = 0; i < Panes.size(); ++i) {
    if (i > 0) line += " │ ";
    // The name comes from the control socket: shown without control characters.
    std::string name = termstyle::CutBytes(termstyle::StripControl(Panes[i].Name), kTabNameBytes);
    if (Panes[i].Active) line += styles::FKeyAction.Render("▸ " + name);
    else line += styles::Dim.Render(name);
  }
  return line;
}

std::string BarModel::renderNotice() const {
  std::string notice;
  if (!Failed.empty())
    notice = styles::Title.Render("✗ off the air: " + termstyle::StripControl(PaneNames(Failed, Panes)));
  if (!Reconnecting.empty()) {
    if (!notice.empty()) notice += "  ";
    notice += styles::Title.Render("⟳ reconnecting: " + termstyle::StripControl(PaneNames(Reconnecting, Panes)));
  }
  return notice;
}

std::string BarModel::renderFKeyRow() const {
  std::string line = " ";
  bool first = true;
  for (const auto& c : kBarChips) {
    if (!first) line += " ";
    first = false;
    line += styles::RenderFKeyEntry(FKeyName(c.key, VSCode), c.action);
  }
  return line;
}

std::string BarModel::View() const {
  // Width stays 0 until the first WindowSizeMsg, so nothing is drawn before the size is known.
  if (Width == 0) return "";
  const std::string notice = renderNotice();
  // A single pane gets no tabs: the first line then appears just for a notice, and otherwise the
  // key row stands alone.
  if (Panes.size() > 1) {
    std::string tabs = renderPaneTabs();
    if (!notice.empty()) tabs += "  " + notice;
    return tabs + "\n" + renderFKeyRow();
  }
  if (!notice.empty()) return " " + notice + "\n" + renderFKeyRow();
  return renderFKeyRow();
}

}  // namespace orvane::fkeybar
