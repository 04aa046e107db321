#include "internal/fkeybar/info.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "fake_control.h"
#include "internal/session/session.h"
#include "screen_test_util.h"
#include "support/sandbox.h"

namespace orvane::fkeybar {
namespace {

using namespace screentest;  // NOLINT
using types::PaneStatus;

const std::string kBanner = "REDAVADI ZORUZIVIR UDEZOZ";

std::string rule() {
  std::string r;
  for (int i = 0; i < 41; ++i) r += "─";
  return dim(r);
}

std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

// The keys that act in the phase: all while live; before a stream help
// alone (and the stop of a start under way); while stopping the windows.
std::string infoKeyRow(bool vscode = false, const std::string& phase = "live") {
  auto k = [&](int n) { return vscode ? "^b" + std::to_string(n % 10) : "F" + std::to_string(n); };
  if (phase == "menu") return " " + chip(k(9), " Help");
  if (phase == "starting") return " " + chip(k(9), " Help") + " " + chip(k(10), " Stop");
  if (phase == "stopping") return " " + chip(k(1), " Workspace") + " " + chip(k(9), " Help");
  return " " + chip(k(1), " Workspace") + " " + chip(k(2), " New") + " " + chip(k(3), " ◀") + " " +
         chip(k(4), " ▶") + " " + chip(k(5), " Close") + " " + chip(k(6), " Restart") + " " +
         chip(k(9), " Help") + " " + chip(k(10), " Stop");
}
std::string menuKeyRow(bool vscode = false) { return infoKeyRow(vscode, "menu"); }

std::string menuPage(int selected) {
  const char* items[] = {"Start Streaming", "Resume Session", "Settings", "Quit"};
  const char* descs[] = {"Launch tmux + Claude", "Pick a previous Claude session",
                         "Configure broadcast options", "Exit orvane"};
  std::vector<std::string> l = {"", " " + title(kBanner) + dim("  v0.1.0"), " " + rule(), ""};
  for (int i = 0; i < 4; ++i) {
    l.push_back(i == selected ? "  " + accent(std::string("▸ ") + items[i]) : std::string("    ") + items[i]);
    l.push_back("    " + dim(descs[i]));
    l.push_back("");
  }
  l.push_back(" " + chip("↑↓", " Navigate") + "  " + chip("⏎", " Select") + "  " + chip("q", " Quit"));
  return join(l);
}

InfoModel model(int width = 80, int height = 40) {
  InfoModel m = NewInfoModel("");
  m.client = Client("/nonexistent/control.sock");
  m.loadSessions = nullptr;
  m.VSCode = false;
  m.Width = width;
  m.Height = height;
  return m;
}

// Feeds keys; true when the last one asked to quit.
bool press(InfoModel& m, std::initializer_list<const char*> keys) {
  bool quit = false;
  for (const char* k : keys) quit = m.Update(termui::KeyMsg{k}).IsQuit();
  return quit;
}

// Feeds keys, running what the last one asks for and handing its messages
// back: true when the screen ends in the end.
bool ends(InfoModel& m, std::initializer_list<const char*> keys) {
  Cmd last;
  for (const char* k : keys) last = m.Update(termui::KeyMsg{k});
  if (last.IsQuit()) return true;
  for (const auto& msg : last.RunHere())
    if (m.Update(msg).IsQuit()) return true;
  return false;
}

TEST(InfoModelNew, Defaults) {
  InfoModel m = NewInfoModel("s-9");
  EXPECT_EQ(m.StreamID, "s-9");
  EXPECT_EQ(m.Phase, "menu");
  EXPECT_EQ(m.menuItems, (std::vector<std::string>{"Start Streaming", "Resume Session", "Settings", "Quit"}));
  EXPECT_TRUE(m.PromptSharing);
  EXPECT_TRUE(m.ShareProjectInfo);
  EXPECT_EQ(m.Width, 0);
  EXPECT_EQ(m.MenuIndex, 0);
  EXPECT_EQ(m.SubView, "");
  EXPECT_TRUE(m.Sessions.empty());
  // One thing to wait for at the start: the event stream.
  Cmd init = m.Init();
  ASSERT_TRUE(init);
  EXPECT_FALSE(init.IsBatch());
  EXPECT_FALSE(m.UptimeTicking);
}

TEST(InfoModelKeys, Menu) {
  struct Case {
    std::initializer_list<const char*> keys;
    int index;
    std::string subView;
    std::string phase;
    bool quit;
  } cases[] = {
      {{"down", "down", "down", "down", "down"}, 3, "", "menu", false},
      {{"down", "down", "down", "down", "down", "enter"}, 3, "", "menu", true},
      {{"up"}, 0, "", "menu", false},
      {{"j", "j", "k"}, 1, "", "menu", false},
      {{"q"}, 0, "", "menu", true},
      {{"ctrl+c"}, 0, "", "menu", true},
      {{"x", "esc", "tab"}, 0, "", "menu", false},
      {{"down", "enter"}, 1, "sessions", "menu", false},
      {{"down", "down", " "}, 2, "settings", "menu", false},  // space acts like enter
      {{"down", "down", "enter"}, 2, "settings", "menu", false},
      {{"down", "down", "down", " "}, 3, "", "menu", true},
      // A start nobody answers comes back to the menu (which says why).
      {{" "}, 0, "", "menu", false},
  };
  // The model's socket has nobody behind it: a quit that cannot reach the
  // orchestrator ends the screen on its own.
  for (const auto& c : cases) {
    InfoModel m = model();
    bool quit = ends(m, c.keys);
    std::string desc;
    for (auto* k : c.keys) desc += std::string(k) + ",";
    EXPECT_EQ(m.MenuIndex, c.index) << desc;
    EXPECT_EQ(m.SubView, c.subView) << desc;
    EXPECT_EQ(m.Phase, c.phase) << desc;
    EXPECT_EQ(quit, c.quit) << desc;
  }
}

TEST(InfoModelKeys, Settings) {
  InfoModel m = model();
  press(m, {"down", "down", "enter"});
  ASSERT_EQ(m.SubView, "settings");
  EXPECT_FALSE(press(m, {" "}));
  EXPECT_FALSE(m.PromptSharing);
  EXPECT_TRUE(m.ShareProjectInfo);
  press(m, {"down", "down", "enter"});  // index stops at 1
  EXPECT_EQ(m.SettingsIndex, 1);
  EXPECT_FALSE(m.ShareProjectInfo);
  // "q" and "ctrl+c" do nothing here.
  EXPECT_FALSE(press(m, {"q"}));
  EXPECT_FALSE(press(m, {"ctrl+c"}));
  EXPECT_EQ(m.SubView, "settings");
  press(m, {"k", "k"});
  EXPECT_EQ(m.SettingsIndex, 0);
  press(m, {"esc"});
  EXPECT_EQ(m.SubView, "");
  EXPECT_FALSE(m.PromptSharing);
  EXPECT_FALSE(m.ShareProjectInfo);
  EXPECT_EQ(m.MenuIndex, 2);
}

// While live, n asks the orchestrator for a new join code; in the other
// phases it asks nothing.
TEST(InfoModelKeys, NewJoinCodeOnlyWhileLive) {
  testsupport::Sandbox sb;
  std::filesystem::create_directories(sb.OrvaneHome());
  FakeControl server(sb.OrvaneHome() + "/control.sock");
  for (const char* phase : {"menu", "starting", "stopping", "live"}) {
    InfoModel m = NewInfoModel("");
    m.Phase = phase;
    Cmd c = m.Update(termui::KeyMsg{"n"});
    if (c) {
      EXPECT_TRUE(c.RunHere().empty()) << phase;  // the reply is not reported
    }
    EXPECT_EQ(m.Phase, phase);
  }
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/new-pin");
}

// Once a stream starts the window must stay (F1 comes back to it): q does
// nothing, and only Ctrl-C ends the screen, as it would any program.
TEST(InfoModelKeys, WhileStartingOrLiveOnlyCtrlCEndsTheScreen) {
  for (const char* phase : {"starting", "live", "stopping"}) {
    InfoModel m = model();
    m.Phase = phase;
    m.SubView = "settings";
    EXPECT_FALSE(press(m, {"esc", "down", " ", "enter"})) << phase;
    EXPECT_TRUE(m.PromptSharing);
    EXPECT_EQ(m.SubView, "settings");
    EXPECT_EQ(m.MenuIndex, 0);
    EXPECT_FALSE(m.Update(termui::KeyMsg{"q"})) << phase;
    EXPECT_TRUE(press(m, {"ctrl+c"})) << phase;
  }
}

// Quitting from the menu (q, Ctrl-C, the Quit item) asks the orchestrator to
// stop, which in the lobby ends orvane, and the lobby with this screen; the
// screen does not end itself while the orchestrator answers.
TEST(InfoModelKeys, QuitFromTheMenuAsksTheOrchestratorToEndOrvane) {
  testsupport::Sandbox sb;
  std::filesystem::create_directories(sb.OrvaneHome());
  FakeControl server(sb.OrvaneHome() + "/control.sock");
  const std::initializer_list<const char*> quits[] = {{"q"}, {"ctrl+c"}, {"up", "k", "k", "k"}, {"j", "j", "j", "enter"}};
  for (const auto& keys : quits) {
    InfoModel m = NewInfoModel("");
    m.loadSessions = nullptr;
    m.Phase = "menu";
    EXPECT_FALSE(ends(m, keys)) << *keys.begin();
  }
  int stops = 0;
  for (const auto& r : server.Requests()) {
    if (r.path != "/stop-broadcast") continue;
    ++stops;
    EXPECT_EQ(r.method, "POST");
  }
  EXPECT_EQ(stops, 3) << "the up and k presses quit nothing";
}

std::vector<sessionEntry> entries(int n) {
  std::vector<sessionEntry> out;
  for (int i = 0; i < n; ++i)
    out.push_back({"id" + std::to_string(i) + "-0123456789", "prompt " + std::to_string(i),
                   std::to_string(i + 1) + " mins ago", 4});
  return out;
}

TEST(InfoModelKeys, ResumeListScrolls) {
  InfoModel m = model();
  m.loadSessions = [] { return entries(8); };
  Cmd load = m.Update(termui::KeyMsg{"down"});
  load = m.Update(termui::KeyMsg{"enter"});
  ASSERT_EQ(m.SubView, "sessions");
  auto msgs = load.RunHere();
  ASSERT_EQ(msgs.size(), 1u);
  m.Update(msgs[0]);
  ASSERT_EQ(m.Sessions.size(), 8u);

  for (int i = 0; i < 10; ++i) press(m, {"down"});
  EXPECT_EQ(m.SessionIndex, 7);
  EXPECT_EQ(m.SessionScroll, 2);
  for (int i = 0; i < 6; ++i) press(m, {"up"});
  EXPECT_EQ(m.SessionIndex, 1);
  EXPECT_EQ(m.SessionScroll, 1);
  press(m, {"k", "k"});
  EXPECT_EQ(m.SessionIndex, 0);
  EXPECT_EQ(m.SessionScroll, 0);
  EXPECT_FALSE(press(m, {"q"}));
  EXPECT_EQ(m.SubView, "sessions");
  press(m, {"esc"});
  EXPECT_EQ(m.SubView, "");
  EXPECT_EQ(m.MenuIndex, 1);
}

// Enter on a conversation starts the broadcast with it resumed, with the
// switches of a new start.
TEST(InfoModelStart, EnterOnAConversationStartsWithItResumed) {
  testsupport::Sandbox sb;
  std::filesystem::create_directories(sb.OrvaneHome());
  FakeControl server(sb.OrvaneHome() + "/control.sock");
  InfoModel m = NewInfoModel("");
  m.loadSessions = [] { return entries(3); };
  press(m, {"down", "down", "enter", " ", "esc", "up"});  // settings: share prompts off
  Cmd load = m.Update(termui::KeyMsg{"enter"});
  ASSERT_EQ(m.SubView, "sessions");
  for (const auto& msg : load.RunHere()) m.Update(msg);
  press(m, {"down"});
  Cmd start = m.Update(termui::KeyMsg{"enter"});
  EXPECT_EQ(m.Phase, "starting");
  EXPECT_EQ(m.SubView, "");
  ASSERT_TRUE(start);
  EXPECT_TRUE(start.RunHere().empty());
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/start-stream");
  EXPECT_EQ(reqs[0].body, R"({"promptSharing":false,"shareProjectInfo":true,"claudeResumeId":"id1-0123456789"})");
}

TEST(InfoModelKeys, EmptyResumeList) {
  InfoModel m = model();
  press(m, {"down", "enter", "down", "up"});
  EXPECT_EQ(m.SessionIndex, 0);
  press(m, {"esc"});
  EXPECT_EQ(m.SubView, "");
}

TEST(InfoModelStart, RequestCarriesTheSwitches) {
  testsupport::Sandbox sb;
  std::filesystem::create_directories(sb.OrvaneHome());
  FakeControl server(sb.OrvaneHome() + "/control.sock");
  InfoModel m = NewInfoModel("");
  press(m, {"down", "down", "enter", " ", "down", " ", "esc", "up", "up"});
  ASSERT_EQ(m.MenuIndex, 0);
  Cmd start = m.Update(termui::KeyMsg{"enter"});
  EXPECT_EQ(m.Phase, "starting");
  EXPECT_EQ(m.SubView, "");
  ASSERT_TRUE(start);
  EXPECT_TRUE(start.RunHere().empty());  // its result is not reported
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/start-stream");
  EXPECT_EQ(reqs[0].body, R"({"promptSharing":false,"shareProjectInfo":false})");
}

// A start that cannot complete never leaves the progress page up for ever:
// a request that does not reach the orchestrator, or a start it reports as
// failed, brings the menu back with the reason above it, until the next start.
TEST(InfoModelStart, AStartThatCannotCompleteReturnsToTheMenuAndSaysWhy) {
  Use256();
  InfoModel m = model(100, 40);
  Cmd start = m.Update(termui::KeyMsg{"enter"});
  EXPECT_EQ(m.Phase, "starting");
  auto y = start.RunHere();
  ASSERT_EQ(y.size(), 1u);
  m.Update(y[0]);
  EXPECT_EQ(m.Phase, "menu");
  EXPECT_TRUE(m.StartError.starts_with("cannot reach orvane at /nonexistent/control.sock: ")) << m.StartError;
  const std::string shown = "  " + title("✗ The broadcast did not start: " + m.StartError) + "\n\n";
  const std::string page = menuPage(0);
  const size_t afterRule = page.find(rule()) + rule().size() + 2;  // the rule's line and the blank one
  std::string want = page;
  want.insert(afterRule, shown);
  EXPECT_EQ(m.View().substr(0, want.size()), want);

  // The orchestrator's word replaces it; the next start clears it.
  StatusResponse failed;
  failed.Phase = "menu";
  failed.StartError = "authentication required — run 'orvane login' first";
  m.Update(statusUpdatedMsg{failed, std::nullopt});
  EXPECT_NE(m.View().find("✗ The broadcast did not start: authentication required — run 'orvane login' first"),
            std::string::npos)
      << m.View();
  (void)m.Update(termui::KeyMsg{"enter"});
  EXPECT_EQ(m.StartError, "");
  EXPECT_EQ(m.Phase, "starting");
}

TEST(InfoModelUpdate, StatusRules) {
  InfoModel m = model();
  m.StreamID = "from-args";
  StatusResponse live{"s-abc", "https://x/lives/s-abc", "4821", 3, "2m5s", "live"};
  m.Update(statusUpdatedMsg{live, std::vector<PaneStatus>{{"main", "Main", true}}});
  EXPECT_EQ(m.Phase, "live");
  EXPECT_EQ(m.StreamID, "s-abc");
  EXPECT_EQ(m.PinCode, "4821");
  EXPECT_EQ(m.Viewers, 3);
  EXPECT_EQ(m.Panes.size(), 1u);
  // Empty texts keep the old ones; phase, viewers and uptime always follow.
  m.Update(statusUpdatedMsg{StatusResponse{"", "", "", 0, "", "menu"}, std::nullopt});
  EXPECT_EQ(m.Phase, "menu");
  EXPECT_EQ(m.Viewers, 0);
  EXPECT_EQ(m.Uptime, "");
  EXPECT_EQ(m.StreamID, "s-abc");
  EXPECT_EQ(m.URL, "https://x/lives/s-abc");
  EXPECT_EQ(m.PinCode, "4821");
  EXPECT_EQ(m.Panes.size(), 1u);
  // No status: only the panes change.
  m.Update(statusUpdatedMsg{std::nullopt, std::vector<PaneStatus>{}});
  EXPECT_EQ(m.Phase, "menu");
  EXPECT_TRUE(m.Panes.empty());
  // Outside live the uptime has no timer: only the next status is waited for.
  Cmd next = m.Update(statusUpdatedMsg{StatusResponse{}, std::nullopt});
  ASSERT_TRUE(next);
  EXPECT_FALSE(next.IsBatch());
  EXPECT_FALSE(m.Update(uptimeTickMsg{}));
  m.Update(termui::WindowSizeMsg{90, 33});
  EXPECT_EQ(m.Width, 90);
  EXPECT_EQ(m.Height, 33);
}

// The uptime as the orchestrator counts it, shown in whole minutes: one
// timer at a time, due when the minute shown changes, and only while live.
TEST(InfoModelUpdate, UptimeInMinutesWhileLive) {
  InfoModel m = model();
  StatusResponse live{"s-abc", "", "", 1, "2m5s", "live"};
  live.UptimeSeconds = 125;
  Cmd c = m.Update(statusUpdatedMsg{live, std::nullopt});
  EXPECT_EQ(m.Uptime, "2m");
  ASSERT_TRUE(c.IsBatch());
  EXPECT_EQ(c.Children().size(), 2u) << "the next status and the uptime's timer";
  EXPECT_TRUE(m.UptimeTicking);
  // Another line while the timer runs starts no second one.
  live.UptimeSeconds = 3725;
  c = m.Update(statusUpdatedMsg{live, std::nullopt});
  EXPECT_FALSE(c.IsBatch());
  EXPECT_EQ(m.Uptime, "1h2m");
  // The timer's message redraws and schedules the next.
  c = m.Update(uptimeTickMsg{});
  EXPECT_TRUE(c);
  EXPECT_EQ(m.Uptime, "1h2m");
  // The stream ends: the timer's next message schedules nothing.
  m.Update(statusUpdatedMsg{StatusResponse{"", "", "", 0, "", "menu"}, std::nullopt});
  EXPECT_FALSE(m.Update(uptimeTickMsg{}));
  // A status without uptimeSeconds shows its text as it is.
  m.Update(statusUpdatedMsg{StatusResponse{"", "", "", 0, "7s", "live"}, std::nullopt});
  EXPECT_EQ(m.Uptime, "7s");
}

TEST(InfoModel, UptimeMinutesTable) {
  const std::pair<int64_t, const char*> cases[] = {{0, "<1m"},      {59, "<1m"},      {60, "1m"},
                                                   {3599, "59m"},   {3600, "1h0m"},   {90061, "25h1m"}};
  for (auto [s, want] : cases) EXPECT_EQ(UptimeMinutes(s), want) << s;
}

TEST(InfoModelEvents, AgainstControlSocket) {
  testsupport::Sandbox sb;
  std::filesystem::create_directories(sb.OrvaneHome());
  FakeControl server(sb.OrvaneHome() + "/control.sock");
  InfoModel m = NewInfoModel("");
  server.SetStatus(R"({"phase":"live","streamId":"s1","viewers":2,"uptimeSeconds":61})");
  server.SetPanes(R"([{"paneId":"main","name":"Main","active":true}])");
  auto msgs = m.Init().RunHere();
  ASSERT_EQ(msgs.size(), 1u);
  auto& up = std::get<statusUpdatedMsg>(msgs[0]);
  ASSERT_TRUE(up.Status);
  EXPECT_EQ(up.Status->Phase, "live");
  EXPECT_EQ(up.Status->UptimeSeconds, 61);
  ASSERT_TRUE(up.Panes);
  EXPECT_EQ(up.Panes->size(), 1u);
  EXPECT_EQ(server.Count("/events"), 1);
  EXPECT_EQ(server.Count("/status"), 0);
}

TEST(InfoModelView, MenuAndPadding) {
  Use256();
  InfoModel m = model(80, 20);
  // 17 lines (16 line feeds): 20 - 16 - 2 = 2 line feeds, key row on line 19.
  EXPECT_EQ(m.View(), menuPage(0) + "\n\n" + menuKeyRow());
  // Too short: the key row continues the navigation line.
  m.Height = 10;
  EXPECT_EQ(m.View(), menuPage(0) + menuKeyRow());
  m.MenuIndex = 2;
  m.Height = 17 + 1;
  EXPECT_EQ(m.View(), menuPage(2) + menuKeyRow());
  m.VSCode = true;
  EXPECT_EQ(m.View(), menuPage(2) + menuKeyRow(true));
  m.Width = 0;
  EXPECT_EQ(m.View(), "");
  m.Width = 80;
  m.Height = 0;
  EXPECT_EQ(m.View(), "");
}

TEST(InfoModelView, SettingsPage) {
  Use256();
  InfoModel m = model(80, 17);
  m.SubView = "settings";
  m.SettingsIndex = 1;
  m.PromptSharing = false;
  std::string page = join({"", " " + title("SETTINGS"), " " + rule(), "",
                           "    [ ] Share prompts with viewers",
                           "      " + dim("Show Claude prompts in the viewer overlay"), "",
                           "  ▸ [x] Share project info",
                           "      " + dim("Send workspace/project name to viewers"), "",
                           "    Secret redaction: on",
                           "      " + dim("Secrets are hidden before anything reaches the server"), "",
                           " " + chip("↑↓", " Navigate") + "  " + chip("⏎", " Toggle") + "  " +
                               chip("Esc", " Back")});
  // 14 lines, 13 line feeds: 17 - 13 - 2 = 2.
  EXPECT_EQ(m.View(), page + "\n\n" + menuKeyRow());
}

TEST(InfoModelView, ResumePage) {
  Use256();
  InfoModel m = model(80, 5);
  m.SubView = "sessions";
  std::string chips = " " + chip("↑↓", " Navigate") + "  " + chip("⏎", " Select") + "  " + chip("Esc", " Back");
  EXPECT_EQ(m.View(), join({"", " " + title("RESUME SESSION"), " " + rule(), "",
                            "  No sessions found for this project.", "",
                            "  " + dim("Sessions are stored in ~/.claude/projects/"), "", chips}) +
                          menuKeyRow());

  m.Sessions = entries(8);
  m.Sessions[3].Prompt = "";
  m.Sessions[4].Prompt = std::string(60, 'p');
  m.Sessions[5].Prompt = "evil\x1b]0;title\x07";
  m.SessionIndex = 3;
  m.SessionScroll = 2;
  std::vector<std::string> l = {"", " " + title("RESUME SESSION"), " " + rule(), ""};
  l.push_back("    id2-0123  3 mins ago");
  l.push_back("      " + dim("prompt 2"));
  l.push_back("  ▸ id3-0123  4 mins ago");
  l.push_back("      " + dim("(no prompt)"));
  l.push_back("    id4-0123  5 mins ago");
  l.push_back("      " + dim(std::string(50, 'p') + "..."));
  l.push_back("    id5-0123  6 mins ago");
  l.push_back("      " + dim("evil]0;title"));
  l.push_back("    id6-0123  7 mins ago");
  l.push_back("      " + dim("prompt 6"));
  l.push_back("    id7-0123  8 mins ago");
  l.push_back("      " + dim("prompt 7"));
  l.push_back("");
  l.push_back(chips);
  EXPECT_EQ(m.View(), join(l) + menuKeyRow());
}

TEST(InfoModelView, StartingPage) {
  Use256();
  InfoModel m = model(80, 12);
  m.Phase = "starting";
  std::string page = join({"", " " + title(kBanner), " " + rule(), "", "  Starting broadcast...", "",
                           "  [✓] Creating tmux session", "  [✓] Starting Claude Code",
                           "  [ ] Connecting to server...", "", "  > Please wait..."});
  // 10 line feeds: 12 - 10 - 2 = 0.
  EXPECT_EQ(m.View(), page + infoKeyRow(false, "starting"));
}

std::string glyph(const char* pattern) {
  std::string row;
  for (const char* p = pattern; *p; ++p) row += *p == '#' ? "█" : " ";
  return row + " ";
}

TEST(InfoModelView, LivePage) {
  Use256();
  InfoModel m = model(100, 40);
  m.Update(statusUpdatedMsg{StatusResponse{"s-abc", "https://x/lives/s-abc", "4821", 3, "2m5s", "live"},
                            std::vector<PaneStatus>{{"main", "Main", false}, {"pane2", "Pane 2", true}}});
  const char* four[] = {"#...#", "#...#", "#####", "....#", "....#"};
  const char* eight[] = {"#####", "#...#", "#####", "#...#", "#####"};
  const char* two[] = {"#####", "....#", "#####", "#....", "#####"};
  const char* one[] = {"..#..", "..#..", "..#..", "..#..", "..#.."};
  std::vector<std::string> l = {"", " " + LIVE + "● LIVE" + R + "  " + title(kBanner), " " + rule(), "",
                                "  Stream:  s-abc         Viewers: 3", "  Uptime:  2m5s", "  Secrets: 0 hidden", "",
                                "  " + title("JOIN CODE:"), ""};
  for (int r = 0; r < 5; ++r)
    l.push_back("  " + glyph(four[r]) + "  " + glyph(eight[r]) + "  " + glyph(two[r]) + "  " + glyph(one[r]));
  l.push_back("  " + dim("  4            8            2            1   "));
  l.push_back("");
  l.push_back("  " + title("LINK:") + "  https://x/lives/s-abc");
  l.push_back("");
  l.push_back("  Panes: 2");
  l.push_back("   Main");
  l.push_back(" ▸ Pane 2");
  l.push_back("");
  std::string page = join(l);
  int lf = static_cast<int>(std::count(page.begin(), page.end(), '\n'));
  EXPECT_EQ(m.View(), page + std::string(static_cast<size_t>(40 - lf - 2), '\n') + infoKeyRow());
  for (const auto& row : renderBigPIN("4821")) EXPECT_EQ(termstyle::Width(row), 30);

  // A later reply without a code keeps showing the code.
  m.Update(statusUpdatedMsg{StatusResponse{"", "", "", 4, "2m6s", "live"}, std::nullopt});
  EXPECT_NE(m.View().find(glyph(four[2]) + "  " + glyph(eight[2])), std::string::npos);
  EXPECT_NE(m.View().find("Viewers: 4"), std::string::npos);
}

// A pane's relay away from the server: the page says so at the top and at
// the pane, and counts the metadata dropped meanwhile.
TEST(InfoModelView, LivePageWhileReconnecting) {
  Use256();
  InfoModel m = model(100, 40);
  StatusResponse st{"s-abc", "", "", 3, "2m5s", "live"};
  st.Reconnecting = {"pane2"};
  st.MetadataDropped = 2;
  m.Update(statusUpdatedMsg{st, std::vector<PaneStatus>{{"main", "Main", false}, {"pane2", "Pane 2", true}}});
  std::vector<std::string> l = {"", " " + LIVE + "● LIVE" + R + "  " + title(kBanner), " " + rule(), "",
                                "  Stream:  s-abc         Viewers: 3", "  Uptime:  2m5s", "  Secrets: 0 hidden",
                                "  Server:  " + title("⟳ reconnecting") + " (Pane 2)",
                                "  " + dim("2 metadata messages dropped while away"), "",
                                "  Panes: 2", "   Main", " ▸ Pane 2  ⟳ reconnecting", ""};
  std::string page = join(l);
  int lf = static_cast<int>(std::count(page.begin(), page.end(), '\n'));
  EXPECT_EQ(m.View(), page + std::string(static_cast<size_t>(40 - lf - 2), '\n') + infoKeyRow());

  // Back on the air: the notices go.
  st.Reconnecting.clear();
  m.Update(statusUpdatedMsg{st, std::nullopt});
  EXPECT_EQ(m.View().find("reconnecting"), std::string::npos);
}

// The join code's news under the code: the wrong codes the server counted,
// the request under way or why it failed, and the key for a new code (only
// while live, the one phase it works in).
TEST(InfoModelView, LivePageWithTheJoinCodesNews) {
  Use256();
  const char* one[] = {"..#..", "..#..", "..#..", "..#..", "..#.."};
  const char* two[] = {"#####", "....#", "#####", "#....", "#####"};
  auto page = [&](const std::vector<std::string>& news) {
    std::vector<std::string> l = {"", " " + LIVE + "● LIVE" + R + "  " + title(kBanner), " " + rule(), "",
                                  "  Stream:  s-abc         Viewers: 3", "  Uptime:  2m5s", "  Secrets: 0 hidden", "",
                                  "  " + title("JOIN CODE:"), ""};
    for (int r = 0; r < 5; ++r) l.push_back("  " + glyph(one[r]) + "  " + glyph(two[r]));
    l.push_back("  " + dim("  1            2   "));
    l.insert(l.end(), news.begin(), news.end());
    l.push_back("");
    return join(l);
  };
  const std::string key = "  " + chip("n", " New join code") + "  " + dim("viewers then need the new code to type");
  struct Case {
    const char* name;
    const char* phase;
    int64_t wrong;
    bool pending;
    std::string error;
    std::vector<std::string> news;
  } cases[] = {
      {"no news", "live", 0, false, "", {}},
      {"an alert", "live", 101, false, "", {"  " + title("101 wrong join codes were tried"), key}},
      {"one wrong code", "live", 1, false, "", {"  " + title("1 wrong join code was tried"), key}},
      {"a code on its way", "live", 101, true, "",
       {"  " + title("101 wrong join codes were tried"), "  " + dim("Asking the server for a new join code...")}},
      {"a failed request", "live", 101, false, "no new join code: server answered 500",
       {"  " + title("101 wrong join codes were tried"), "  " + title("✗ no new join code: server answered 500"), key}},
      {"a failure with no alert", "live", 0, false, "no new join code: x\x1b[2J\ry",
       {"  " + title("✗ no new join code: x[2Jy"), key}},
      {"while stopping no key", "stopping", 101, false, "", {"  " + title("101 wrong join codes were tried")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InfoModel m = model(100, 3);
    StatusResponse st{"s-abc", "", "12", 3, "2m5s", c.phase};
    st.WrongJoinCodes = c.wrong;
    st.NewPinPending = c.pending;
    st.NewPinError = c.error;
    m.Update(statusUpdatedMsg{st, std::nullopt});
    EXPECT_EQ(m.View(), page(c.news) + infoKeyRow(false, c.phase));
  }
  // A code with no news yet (the server gave none) still shows the news.
  InfoModel m = model(100, 3);
  StatusResponse st{"s-abc", "", "", 3, "2m5s", "live"};
  st.WrongJoinCodes = 7;
  m.Update(statusUpdatedMsg{st, std::nullopt});
  EXPECT_EQ(m.View(), join({"", " " + LIVE + "● LIVE" + R + "  " + title(kBanner), " " + rule(), "",
                            "  Stream:  s-abc         Viewers: 3", "  Uptime:  2m5s", "  Secrets: 0 hidden", "",
                            "  " + title("7 wrong join codes were tried"), key, ""}) +
                          infoKeyRow());
  // The news follows the orchestrator: gone once it says none.
  m.Update(statusUpdatedMsg{StatusResponse{"s-abc", "", "", 3, "2m5s", "live"}, std::nullopt});
  EXPECT_EQ(m.View().find("wrong join code"), std::string::npos);
}

TEST(InfoModelView, LivePageWithoutCodeLinkOrPanes) {
  Use256();
  InfoModel m = model(80, 3);
  m.Phase = "live";
  m.StreamID = "a-very-long-stream-id";
  m.Viewers = 0;
  m.Uptime = "0s";
  EXPECT_EQ(m.View(), join({"", " " + LIVE + "● LIVE" + R + "  " + title(kBanner), " " + rule(), "",
                            "  Stream:  a-very-long-stream-id  Viewers: 0", "  Uptime:  0s",
                            "  Secrets: 0 hidden", ""}) +
                          infoKeyRow());
}

TEST(InfoModelView, OutsideTextCannotDriveTheTerminal) {
  Use256();
  InfoModel m = model(100, 40);
  m.Update(statusUpdatedMsg{StatusResponse{"s\x1b[2J", "https://x/\x1b]8;;evil\x07link\r", "12\x1b", 0, "1s\x07", "live"},
                            std::vector<PaneStatus>{{"p", "na\x1b[31mme\n", true}}});
  std::string v = m.View();
  // Only the screen's own styles remain: every ESC opens a known SGR sequence.
  for (size_t i = v.find('\x1b'); i != std::string::npos; i = v.find('\x1b', i + 1)) {
    std::string seq = v.substr(i, v.find('m', i) - i + 1);
    EXPECT_TRUE(seq == R || seq == DIM || seq == TITLE || seq == LIVE || seq == REV || seq == ACCENT)
        << testing::PrintToString(seq);
  }
  EXPECT_EQ(v.find('\x07'), std::string::npos);
  EXPECT_EQ(v.find('\r'), std::string::npos);
  EXPECT_NE(v.find("LINK:" + R + "  https://x/]8;;evillink"), std::string::npos);
  EXPECT_NE(v.find(" ▸ na[31mme\n"), std::string::npos);
}

TEST(InfoBigPIN, GlyphsAndFallback) {
  auto rows = renderBigPIN("a-");
  // "a" is drawn as "A"; "-" has no glyph.
  EXPECT_EQ(rows[0], glyph("#####") + "  " + "      ");
  EXPECT_EQ(rows[2], glyph("#####") + "  " + "  ?   ");
  EXPECT_EQ(rows[4], glyph("#...#") + "  " + "      ");
  for (const auto& r : rows) EXPECT_EQ(termstyle::Width(r), 14);
  auto z = renderBigPIN("Z");
  EXPECT_EQ(z[1], glyph("...#."));
  EXPECT_EQ(renderBigPIN("")[0], "");
}

}  // namespace
}  // namespace orvane::fkeybar

namespace orvane::fkeybar {
namespace {

TEST(InfoResume, ListsTheProjectsTranscriptsNewestFirst) {
  screentest::Use256();
  testsupport::Sandbox sb;
  std::string dir = session::ClaudeProjectDir();
  ASSERT_FALSE(dir.empty());
  std::string older = sb.WriteFile(dir + "/11111111-aaaa-bbbb-cccc-000000000001.jsonl",
                                   "{\"type\":\"user\",\"message\":\"fix the \\u001b[31mbuild\"}\n"
                                   "{\"type\":\"assistant\",\"message\":{\"content\":\"ok\"}}\n");
  sb.WriteFile(dir + "/22222222-aaaa-bbbb-cccc-000000000002.jsonl",
               "{\"type\":\"assistant\",\"message\":{\"content\":\"hi\"}}\n");
  sb.WriteFile(dir + "/agent-33333333.jsonl", "{\"type\":\"user\",\"message\":\"sub-agent\"}\n");
  auto old = std::filesystem::last_write_time(older) - std::chrono::hours(3);
  std::filesystem::last_write_time(older, old);

  InfoModel m = NewInfoModel("");
  m.Width = 80;
  m.Height = 3;
  m.Update(termui::KeyMsg{"down"});
  Cmd load = m.Update(termui::KeyMsg{"enter"});
  ASSERT_EQ(m.SubView, "sessions");
  auto msgs = load.RunHere();
  ASSERT_EQ(msgs.size(), 1u);
  m.Update(msgs[0]);
  ASSERT_EQ(m.Sessions.size(), 2u);
  EXPECT_EQ(m.Sessions[0].ID, "22222222-aaaa-bbbb-cccc-000000000002");
  EXPECT_EQ(m.Sessions[0].Updated, "just now");
  EXPECT_EQ(m.Sessions[1].Updated, "3 hours ago");
  EXPECT_EQ(m.Sessions[1].Count, 2);
  std::string v = m.View();
  EXPECT_NE(v.find("  ▸ 22222222  just now\n      " + screentest::dim("(no prompt)")), std::string::npos) << v;
  // The prompt's escape character is not passed to the terminal.
  EXPECT_NE(v.find("    11111111  3 hours ago\n      " + screentest::dim("fix the [31mbuild")), std::string::npos) << v;
}

}  // namespace
}  // namespace orvane::fkeybar
