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

Cmd BarModel::pollPanes() const {
  return Cmd([c = client]() -> Msg {
    statusUpdatedMsg m;
    if (auto panes = c.GetPanes()) m.Panes = std::move(*panes);
    return m;
  });
}

Cmd BarModel::Init() { return termui::Batch<Msg>(pollPanes(), scheduleStatusTick()); }

Cmd BarModel::Update(const Msg& msg) {
  if (std::holds_alternative<statusTickMsg>(msg)) {
    // Polls are not serialised: a slow reply does not hold back the next tick.
    return termui::Batch<Msg>(pollPanes(), scheduleStatusTick());
  }
  if (auto* ws = std::get_if<termui::WindowSizeMsg>(&msg)) {
    Width = ws->Width;
    Height = ws->Height;
    return {};
  }
  if (auto* up = std::get_if<statusUpdatedMsg>(&msg)) {
    if (up->Panes) Panes = *up->Panes;
    return {};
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
  if (Width == 0) return "";
  if (Panes.size() > 1) return renderPaneTabs() + "\n" + renderFKeyRow();
  return renderFKeyRow();
}

}  // namespace orvane::fkeybar
