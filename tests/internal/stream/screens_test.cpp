/*
 * Checks which tmux window is picked as the workspace and what picking it does to a live server.
 * The table gives PickWorkspaceWindow lines of activity time, index and name, and expects the
 * index back as text. The other tests use a private tmux server, or none at all, and judge by what
 * tmux and the command report afterwards.
 */
#include <gtest/gtest.h>

#include "internal/stream/screens.h"
#include "proc/proc.h"
#include "support/sandbox.h"

namespace orvane::stream {
namespace {

// Names are compared whole and by case: "info " with a trailing blank and "Info" both stay
// candidates, and the first wins with 1700000005 over 1700000004.
TEST(PickWorkspaceWindow, Table) {
  struct Case {
    const char* name;
    std::string out;
    std::optional<std::string> want;
  } cases[] = {
      {"empty", "", std::nullopt},
      {"only info and help", "1700000009 0 info\n1700000008 1 help\n", std::nullopt},
      {"most recent wins", "1700000001 0 info\n1700000005 2 main\n1700000007 3 pane2\n1700000003 4 x\n", "3"},
      {"info and help never chosen however recent", "1700000009 0 info\n1700000001 2 main\n1700000009 1 help\n",
       "2"},
      {"equal activity keeps the earlier", "1700000005 2 main\n1700000005 3 pane2\n", "2"},
      {"name with blanks", "1700000005 4 my window\n", "4"},
      {"names only like info", "1700000005 4 info \n1700000004 5 Info\n", "4"},
      {"short lines skipped", "1700000009 7\n1700000001 2 main\n", "2"},
  };
  for (const auto& c : cases) EXPECT_EQ(PickWorkspaceWindow(c.out), c.want) << c.name;
}

TEST(SelectWorkspaceWindow, InRealTmux) {
  testsupport::Sandbox sb;
  testsupport::Tmux tmux(sb);
  tmux.Run({"new-session", "-d", "-s", "s", "-n", "info", "sleep 600"});
  tmux.Run({"new-window", "-t", "s", "-n", "help", "sleep 600"});
  // Only info and help, as in the lobby: back to the info window.
  EXPECT_EQ(tmux.Run({"display-message", "-p", "-t", "=s:", "#{window_name}"}), "help\n");
  SelectWorkspaceWindow();
  EXPECT_EQ(tmux.Run({"display-message", "-p", "-t", "=s:", "#{window_name}"}), "info\n");
  tmux.Run({"new-window", "-t", "s", "-n", "main", "sleep 600"});
  // new-window makes main current, so info is selected first; otherwise the last check would pass
  // even if the call did nothing.
  tmux.Run({"select-window", "-t", "s:info"});
  SelectWorkspaceWindow();
  EXPECT_EQ(tmux.Run({"display-message", "-p", "-t", "s", "#{window_name}"}), "main\n");
}

// `orvane select-workspace` outside any tmux server: status 0, silent, and
// it starts no server of its own.
TEST(SelectWorkspaceWindow, WithoutTmuxServerDoesNothing) {
  testsupport::Sandbox sb;
  auto out = proc::Run({.argv = {testsupport::OrvaneBinary(), "select-workspace"}, .timeout = std::chrono::seconds(10)});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->exit_code, 0);
  EXPECT_EQ(out->out, "");
  EXPECT_EQ(out->err, "");
  // tmux list-sessions exits non-zero when no server answers.
  auto ls = proc::Run({.argv = {"tmux", "list-sessions"}, .timeout = std::chrono::seconds(10)});
  ASSERT_TRUE(ls);
  EXPECT_NE(ls->exit_code, 0) << ls->out;
}

}  // namespace
}  // namespace orvane::stream
