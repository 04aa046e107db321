/*
 * Checks the help page by building the text it should show and comparing it whole with what View
 * returns. content gives the page's body and keyRow its bottom line, each in a function-key and a
 * VSCode form, while sized makes a model that has been told its window size. The View tests join
 * the two with the line feeds expected for the height; the last test covers which messages end the
 * screen or ask for more work.
 */
#include "internal/fkeybar/help.h"

#include <gtest/gtest.h>

#include "screen_test_util.h"

namespace orvane::fkeybar {
namespace {

using namespace screentest;  // NOLINT

std::string content(bool vscode) {
  // Prefix of the numbered keys: with "1" it makes ^b1 in VSCode and F1 elsewhere. The tenth key
  // doesn't follow the pattern (^b0 and F10), so it is spelled out below.
  std::string p = vscode ? "^b" : "F";
  std::string rule;
  // Appended one by one because the character takes several bytes in UTF-8, so the string
  // constructor that repeats a single char can't be used.
  for (int i = 0; i < 50; ++i) rule += "─";
  std::vector<std::string> l = {
      "",
      " " + title("TOLVERN LIVE") + "  " + dim("Keyboard Reference"),
      " " + rule,
      "",
      " " + head("Broadcast Controls"),
      "",
      "   " + key(p + "1") + "  Toggle between Info and Workspace",
      "   " + key(p + "2") + "  New agent pane (spawn additional Claude)",
      "   " + key(p + "3") + "  Previous window / agent",
      "   " + key(p + "4") + "  Next window / agent",
      "   " + key(p + "5") + "  Close current agent pane (never Main)",
      "   " + key(p + "6") + "  Restart Claude in current pane",
      "   " + key(p + "9") + (vscode ? "  This help screen" : "   This help screen"),
      "   " + key(vscode ? "^b0" : "F10") + "  Stop broadcasting",
      "",
      " " + head("tmux Essentials"),
      "",
      "   " + key("^b d") + "      Detach: ends orvane, and its broadcast",
      "   " + key("^b z") + "      Zoom current pane (toggle fullscreen)",
      "   " + key("^b [") + "      Scroll mode (use arrows/PgUp/PgDn, " + key("q") + " to exit)",
      "   " + key("^b c") + "      New tmux window",
      "   " + key("^b ,") + "      Rename current window",
      "   " + key("^b w") + "      Window picker",
      "   " + key("^b t") + "      Show clock",
      "",
      " " + head("Claude Code"),
      "",
      "   " + key("Enter") + "     Send message to Claude",
      "   " + key("Esc") + "       Cancel current generation",
      "   " + key("/help") + "     Show Claude Code help",
      "   " + key("/clear") + "    Clear conversation history",
      "   " + key("/compact") + "  Compact conversation (reduce context)",
      "   " + key("/cost") + "     Show token usage and cost",
      "   " + key("/doctor") + "   Check environment health",
      "   " + key("/model") + "    Switch Claude model",
      "   " + key("Shift+Tab") + " Cycle permission mode",
      "",
      " " + head("Tips"),
      "",
      "   " + dim("•") + " Viewers see your agent panes live — not these screens, not the key bar",
      "   " + dim("•") + " The Info screen shows your join code and stream link",
      "   " + dim("•") + " Multiple agents: use " + key(p + "2") + " to spawn, " + key(p + "3") + "/" +
          key(p + "4") + " to switch",
      "   " + dim("•") + " Set " + key("ORVANE_DEBUG=1") + " for verbose logging",
      "",
  };
  // The 15 line feeds in the tests below rest on this count; a line added to the page changes them
  // too.
  EXPECT_EQ(l.size(), 44u);
  std::string out;
  // Line feeds go between lines only, so 44 lines give 43 and the text ends on the empty last
  // line.
  for (size_t i = 0; i < l.size(); ++i) out += (i ? "\n" : "") + l[i];
  return out;
}

// In the help window F9 goes back; F10 is there only in a stream's session.
std::string keyRow(bool vscode, bool inStream = true) {
  std::string row = " " + chip(vscode ? "^b1" : "F1", " Info") + "  " + chip(vscode ? "^b9" : "F9", " Back");
  if (inStream) row += "  " + chip(vscode ? "^b0" : "F10", " Stop");
  return row;
}

// Passes the size through Update, as a real resize would, instead of setting the fields.
HelpModel sized(int w, int h, bool vscode, bool inStream = true) {
  HelpModel m;
  m.VSCode = vscode;
  m.InStream = inStream;
  m.Update(termui::WindowSizeMsg{w, h});
  return m;
}

TEST(HelpModelView, Heights) {
  Use256();
  // Tall: 60 - 43 - 0 - 2 = 15 line feeds, so the key row is line 59.
  std::string tall = sized(80, 60, false).View();
  EXPECT_EQ(tall, content(false) + std::string(15, '\n') + keyRow(false));
  // 43 inside the body and 15 of padding.
  EXPECT_EQ(std::count(tall.begin(), tall.end(), '\n'), 58);
  // Short: nothing inserted, the key row continues the last (empty) line 44.
  EXPECT_EQ(sized(80, 30, false).View(), content(false) + keyRow(false));
  // Without a width View returns nothing, whatever the height.
  EXPECT_EQ(sized(0, 30, false).View(), "");
}

TEST(HelpModelView, TheLobbyHasNoBroadcastToStop) {
  Use256();
  // Only the bottom row loses its Stop chip; the body still lists the key, so content takes no
  // inStream.
  EXPECT_EQ(sized(80, 60, false, false).View(), content(false) + std::string(15, '\n') + keyRow(false, false));
  EXPECT_EQ(sized(80, 60, true, false).View(), content(true) + std::string(15, '\n') + keyRow(true, false));
  // The stream ID given to NewHelpModel decides this: an empty one means no stream.
  EXPECT_FALSE(NewHelpModel("").InStream);
  EXPECT_TRUE(NewHelpModel("s-1").InStream);
}

TEST(HelpModelView, VSCodeVariant) {
  Use256();
  std::string v = sized(80, 60, true).View();
  EXPECT_EQ(v, content(true) + std::string(15, '\n') + keyRow(true));
  // Looks for the styled key name, since every numbered key in the body should have its ^b form
  // here.
  EXPECT_EQ(v.find(key("F1")), std::string::npos);
}

TEST(HelpModelView, F9LinesUpWithF10) {
  // Without styling the rows are plain text, so the padding itself can be compared: F9 takes three
  // spaces and F10 two, which starts both descriptions in the same column.
  termstyle::SetProfile(termstyle::Profile::kNone);
  std::string v = sized(80, 30, false).View();
  EXPECT_NE(v.find("\n   F9   This help screen\n   F10  Stop broadcasting\n"), std::string::npos);
}

// The help window stays (F9 comes back to it): q does nothing; only
// Ctrl-C ends the screen, as it would any program.
TEST(HelpModelUpdate, KeysAndNothingElse) {
  // One model takes all the messages in turn, so the keys after ctrl+c also show that Update
  // merely returns the quit and leaves the model usable.
  HelpModel m = NewHelpModel("");
  EXPECT_EQ(m.Width, 0);
  EXPECT_TRUE(m.Update(termui::KeyMsg{"ctrl+c"}).IsQuit());
  // A Cmd that tests false asks for nothing, neither a quit nor other work.
  for (const char* k : {"q", "Q", "esc", "enter", " ", "f9"}) EXPECT_FALSE(m.Update(termui::KeyMsg{k})) << k;
  // A static page: no timer, nothing to wait for.
  EXPECT_FALSE(m.Init());
  // The size is stored, but no command follows from it.
  EXPECT_FALSE(m.Update(termui::WindowSizeMsg{80, 30}));
  EXPECT_EQ(m.Width, 80);
}

}  // namespace
}  // namespace orvane::fkeybar
