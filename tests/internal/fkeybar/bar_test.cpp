/*
 * Checks the bar at three levels: the exact string View returns for hand-filled models, the way
 * Update changes a model message by message, and the chain of commands run against a fake control
 * server. The first two tests give the client a socket path that does not exist and run none of
 * the commands they get, so they need no server. The last test passes the message a command yields
 * back to Update and runs the command Update returns, which is how the event stream moves on.
 */
#include "internal/fkeybar/bar.h"

#include <gtest/gtest.h>

#include <thread>

#include <filesystem>

#include "fake_control.h"
#include "screen_test_util.h"
#include "support/sandbox.h"

namespace orvane::fkeybar {
namespace {

using namespace screentest;  // NOLINT
using types::PaneStatus;

// The key row expected at the bottom of the view. Key 10 shows why the digit is taken modulo 10:
// it is F10 in a plain terminal and ^b0 in VS Code. Keys 7 and 8 have no chip.
std::string fkeyRow(bool vscode) {
  auto k = [&](int n) { return vscode ? "^b" + std::to_string(n % 10) : "F" + std::to_string(n); };
  return " " + chip(k(1), " Info") + " " + chip(k(2), " New") + " " + chip(k(3), " ◀") + " " +
         chip(k(4), " ▶") + " " + chip(k(5), " Close (not Main)") + " " + chip(k(6), " Restart") + " " +
         chip(k(9), " Help") + " " + chip(k(10), " Stop");
}

// Sets the fields directly, without a size message, so View is tested apart from Update. Width 0
// stands for a bar that has not been told its size yet, and its view is empty.
BarModel sized(std::vector<PaneStatus> panes, bool vscode = false, int width = 80) {
  BarModel m(Client("/nonexistent/control.sock"), vscode);
  m.Width = width;
  m.Height = 2;
  m.Panes = std::move(panes);
  return m;
}

TEST(FKeyBarView, Table) {
  Use256();
  struct Case {
    const char* name;
    BarModel model;
    std::string want;
  } cases[] = {
      {"before the first size", sized({}, false, 0), ""},
      {"no panes", sized({}), fkeyRow(false)},
      {"one pane", sized({{"main", "Main", true}}), fkeyRow(false)},
      {"two panes, second active",
       sized({{"main", "Main", false}, {"pane2", "Pane 2", true}}),
       " " + dim("Main") + " │ " + accent("▸ Pane 2") + "\n" + fkeyRow(false)},
      {"vs code", sized({}, true), fkeyRow(true)},
      {"names cut to 12 bytes",
       sized({{"a", "abcdefghijklmnopqrst", true}, {"b", "exactly12chr", false}}),
       " " + accent("▸ abcdefghijkl") + " │ " + dim("exactly12chr") + "\n" + fkeyRow(false)},
      {"control characters from the socket removed",
       sized({{"a", "ev\x1b[2Jil\r", false}, {"b", "ok", true}}),
       " " + dim("ev[2Jil") + " │ " + accent("▸ ok") + "\n" + fkeyRow(false)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.model.View(), c.want) << c.name;
  // Searches the whole row, so a label with a capital F would fail this too.
  EXPECT_EQ(fkeyRow(true).find("F"), std::string::npos);

  // While a relay is away from the server the first line says so, by name.
  struct Away {
    const char* name;
    std::vector<PaneStatus> panes;
    // Pane ids, while the drawn line has the panes' names in the order of panes: {"pane2", "main"}
    // gives "Main, Pane 2".
    std::vector<std::string> reconnecting;
    std::string want;
  } away[] = {
      {"one pane", {{"main", "Main", true}}, {"main"}, " " + title("⟳ reconnecting: Main") + "\n" + fkeyRow(false)},
      {"two panes, both away, in the panes' order",
       {{"main", "Main", false}, {"pane2", "Pane 2", true}},
       {"pane2", "main"},
       " " + dim("Main") + " │ " + accent("▸ Pane 2") + "  " + title("⟳ reconnecting: Main, Pane 2") + "\n" +
           fkeyRow(false)},
      {"back again", {{"main", "Main", true}}, {}, fkeyRow(false)},
  };
  for (const auto& c : away) {
    BarModel m = sized(c.panes);
    m.Reconnecting = c.reconnecting;
    EXPECT_EQ(m.View(), c.want) << c.name;
  }
  EXPECT_NE(fkeyRow(true).find(chip("^b0", " Stop")), std::string::npos);
}

TEST(FKeyBarUpdate, MessagesAndKeys) {
  BarModel m(Client("/nonexistent/control.sock"));
  // A size message only stores the size and returns an empty command, so a resize starts no second
  // wait.
  Cmd c = m.Update(termui::WindowSizeMsg{120, 2});
  EXPECT_FALSE(c);
  EXPECT_EQ(m.Width, 120);
  EXPECT_EQ(m.Height, 2);

  // The message holds an optional status and an optional pane list. Each is applied on its own,
  // and nullopt leaves that part of the model as it was.
  m.Update(statusUpdatedMsg{std::nullopt, std::vector<PaneStatus>{{"main", "Main", true}}});
  ASSERT_EQ(m.Panes.size(), 1u);
  // A failed poll (no panes) keeps the last list.
  m.Update(statusUpdatedMsg{});
  ASSERT_EQ(m.Panes.size(), 1u);
  // An empty list is a list: it replaces.
  m.Update(statusUpdatedMsg{std::nullopt, std::vector<PaneStatus>{}});
  EXPECT_TRUE(m.Panes.empty());
  StatusResponse away;
  away.Reconnecting = {"main"};
  m.Update(statusUpdatedMsg{away, std::nullopt});
  EXPECT_EQ(m.Reconnecting, std::vector<std::string>{"main"});
  // A failed status poll keeps what the bar knew; a new status replaces it.
  m.Update(statusUpdatedMsg{});
  EXPECT_EQ(m.Reconnecting, std::vector<std::string>{"main"});
  m.Update(statusUpdatedMsg{StatusResponse{}, std::nullopt});
  EXPECT_TRUE(m.Reconnecting.empty());

  // No quit key: the bar lives as long as its pane.
  for (const char* k : {"q", "ctrl+c", "esc", "enter"}) EXPECT_FALSE(m.Update(termui::KeyMsg{k})) << k;

  // Each status line is followed by the wait for the next one; nothing else
  // is scheduled.
  Cmd next = m.Update(statusUpdatedMsg{StatusResponse{}, std::nullopt});
  ASSERT_TRUE(next);
  EXPECT_FALSE(next.IsBatch());
  Cmd init = m.Init();
  ASSERT_TRUE(init);
  EXPECT_FALSE(init.IsBatch());
}

TEST(FKeyBarEvents, AgainstControlSocket) {
  testsupport::Sandbox sb;
  // The directory must exist before the server can create its socket in it.
  std::filesystem::create_directories(sb.OrvaneHome());
  FakeControl server(sb.OrvaneHome() + "/control.sock");
  BarModel m = NewBarModel("s1");
  EXPECT_EQ(m.client.SockPath(), sb.OrvaneHome() + "/control.sock");

  server.SetPanes(R"([{"paneId":"main","name":"Main","active":false},{"paneId":"pane2","name":"Pane 2","active":true}])");
  server.SetStatus(R"({"phase":"live","reconnecting":["pane2"]})");
  auto msgs = m.Init().RunHere();
  ASSERT_EQ(msgs.size(), 1u);
  auto& up = std::get<statusUpdatedMsg>(msgs[0]);
  ASSERT_TRUE(up.Status);
  EXPECT_EQ(up.Status->Reconnecting, std::vector<std::string>{"pane2"});
  ASSERT_TRUE(up.Panes);
  ASSERT_EQ(up.Panes->size(), 2u);
  EXPECT_EQ((*up.Panes)[1].Name, "Pane 2");
  EXPECT_TRUE((*up.Panes)[1].Active);

  // The next line comes on the same stream, after a change.
  server.SetPanes("null");
  // This assignment replaces the messages that up refers to, so up must not be used from here on.
  msgs = m.Update(msgs[0]).RunHere();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_FALSE(std::get<statusUpdatedMsg>(msgs[0]).Panes);
  // Two messages have arrived by now, yet the stream was opened once and neither status nor panes
  // were asked for separately.
  EXPECT_EQ(server.Count("/events"), 1);
  EXPECT_EQ(server.Count("/status"), 0);
  EXPECT_EQ(server.Count("/panes"), 0);

  // Gone: the wait tries again until its program ends, and yields nothing.
  server.Stop();
  auto stop = std::make_shared<termui::detail::StopSignal>();
  // RunHere blocks this thread, so the stop has to come from another one. For 1.5 seconds the wait
  // runs with no server, and giving up with a message in that time would leave msgs non-empty.
  std::thread ender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    stop->Stop();
  });
  msgs = m.Update(msgs[0]).RunHere(termui::Context(stop));
  // Joined before the scope ends, because destroying a joinable std::thread terminates the
  // process.
  ender.join();
  EXPECT_TRUE(msgs.empty());
}

}  // namespace
}  // namespace orvane::fkeybar
