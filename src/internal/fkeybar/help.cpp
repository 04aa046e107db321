/*
 * Draws a page of key bindings, built anew from the model on each call. Messages change little: a
 * window size is stored for the next drawing, and Ctrl-C is the one key that yields a command. Two
 * facts set when the model is made shape the text: how the function keys are named, and whether
 * there is a stream to stop. The finished lines go through the padding shared with the info
 * screen, which places the key row near the bottom of the window.
 */
#include "internal/fkeybar/help.h"

#include <vector>

#include "internal/fkeybar/info.h"
#include "internal/styles/styles.h"

namespace orvane::fkeybar {
namespace {

// text brings its own leading spaces, since View joins it straight to the styled key. A null text
// stands for one that View builds.
struct Row {
  const char* key;
  const char* text;
};

// Descriptions start ten cells after the start of their key.
constexpr Row kTmuxKeys[] = {
    {"^b d", "      Detach: ends orvane, and its broadcast"},
    {"^b z", "      Zoom current pane (toggle fullscreen)"},
    {"^b [", nullptr},  // has a key inside its text, built below
    {"^b c", "      New tmux window"},
    {"^b ,", "      Rename current window"},
    {"^b w", "      Window picker"},
    {"^b t", "      Show clock"},
};
// "Enter" is 5 cells and 5 spaces follow, "/compact" is 8 and 2 follow; a key of ten cells or more
// would leave no gap.
constexpr Row kClaudeKeys[] = {
    {"Enter", "     Send message to Claude"},
    {"Esc", "       Cancel current generation"},
    {"/help", "     Show Claude Code help"},
    {"/clear", "    Clear conversation history"},
    {"/compact", "  Compact conversation (reduce context)"},
    {"/cost", "     Show token usage and cost"},
    {"/doctor", "   Check environment health"},
    {"/model", "    Switch Claude model"},
    {"Shift+Tab", " Cycle permission mode"},
};

std::string key(const std::string& k) { return styles::Key.Render(k); }
std::string dim(const std::string& s) { return styles::Dim.Render(s); }

std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace

HelpModel NewHelpModel(const std::string& streamID) {
  HelpModel m;
  m.VSCode = DetectVSCode();
  m.InStream = !streamID.empty();
  return m;
}

Cmd HelpModel::Init() { return {}; }

Cmd HelpModel::Update(const Msg& msg) {
  if (auto* k = std::get_if<termui::KeyMsg>(&msg)) {
    // The window must stay: F9 comes back to it. Ctrl-C still ends the
    // screen, as it would any program.
    if (k->Key == "ctrl+c") return termui::Quit<Msg>();
    return {};
  }
  if (auto* ws = std::get_if<termui::WindowSizeMsg>(&msg)) {
    Width = ws->Width;
    Height = ws->Height;
  }
  return {};
}

std::string HelpModel::View() const {
  // No window size has come yet, so there is no height to pad for.
  if (Width == 0) return "";
  const std::string p = VSCode ? "^b" : "F";
  std::string rule;
  // "─" is three bytes in UTF-8, so it is appended fifty times and not filled in as one char.
  for (int i = 0; i < 50; ++i) rule += "─";

  std::vector<std::string> l = {
      "", " " + styles::Title.Render("TOLVERN LIVE") + "  " + dim("Keyboard Reference"), " " + rule, "",
      " " + styles::Heading.Render("Broadcast Controls"), ""};
  // Built on each call and not in a table above, because the last two rows depend on VSCode: p +
  // r.key gives "F10" or "^b0".
  const Row broadcast[] = {
      {"1", "  Toggle between Info and Workspace"},
      {"2", "  New agent pane (spawn additional Claude)"},
      {"3", "  Previous window / agent"},
      {"4", "  Next window / agent"},
      {"5", "  Close current agent pane (never Main)"},
      {"6", "  Restart Claude in current pane"},
      // One space more than F1-F6 in the normal variant, so it lines up with F10.
      {"9", VSCode ? "  This help screen" : "   This help screen"},
      {VSCode ? "0" : "10", "  Stop broadcasting"},
  };
  for (const auto& r : broadcast) l.push_back("   " + key(p + r.key) + r.text);
  l.push_back("");
  l.push_back(" " + styles::Heading.Render("tmux Essentials"));
  l.push_back("");
  for (const auto& r : kTmuxKeys) {
    std::string text = r.text ? std::string(r.text)
                              : "      Scroll mode (use arrows/PgUp/PgDn, " + key("q") + " to exit)";
    l.push_back("   " + key(r.key) + text);
  }
  l.push_back("");
  l.push_back(" " + styles::Heading.Render("Claude Code"));
  l.push_back("");
  for (const auto& r : kClaudeKeys) l.push_back("   " + key(r.key) + r.text);
  l.push_back("");
  l.push_back(" " + styles::Heading.Render("Tips"));
  l.push_back("");
  const std::string bullet = "   " + dim("•");
  l.push_back(bullet + " Viewers see your agent panes live — not these screens, not the key bar");
  l.push_back(bullet + " The Info screen shows your join code and stream link");
  l.push_back(bullet + " Multiple agents: use " + key(p + "2") + " to spawn, " + key(p + "3") + "/" +
              key(p + "4") + " to switch");
  l.push_back(bullet + " Set " + key("ORVANE_DEBUG=1") + " for verbose logging");
  // Last and empty, so the page ends in a line feed and the key row starts on its own line even
  // when there is no room for padding.
  l.push_back("");

  // In the help window F9 goes back; F10 has a broadcast to stop only in the
  // stream's session.
  std::string keyRow = " " + styles::RenderFKeyEntry(FKeyName(1, VSCode), " Info") + "  " +
                       styles::RenderFKeyEntry(FKeyName(9, VSCode), " Back");
  if (InStream) keyRow += "  " + styles::RenderFKeyEntry(FKeyName(10, VSCode), " Stop");
  return PadToKeyRow(join(l), keyRow, Height);
}

}  // namespace orvane::fkeybar
