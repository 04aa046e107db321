// The F-key bindings in a private tmux server: the tables they live in and
// who reads them, what a key press does when a real client attached on a
// pseudo-terminal presses it (in orvane's session and in another), with the
// executable and socket at paths full of characters that tmux, its formats
// and sh would otherwise take for their own, and what is left once they are
// removed, by this process or by the next start after a crash.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "config/config.h"
#include "internal/control/control.h"
#include "internal/stream/fkeys.h"
#include "internal/util/shell.h"
#include "internal/util/util.h"
#include "proc/proc.h"
#include "support/pty.h"
#include "support/sandbox.h"

namespace orvane::stream {
namespace {

std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  std::string l;
  while (std::getline(in, l)) out.push_back(l);
  return out;
}

void MakeExecutable(const testsupport::Sandbox& sb, const std::string& path, const std::string& body) {
  sb.WriteFile(path, "#!/bin/sh\n" + body);
  chmod(path.c_str(), 0755);
}

// The normal keys' bytes as xterm sends them.
constexpr std::pair<const char*, const char*> kFKeys[] = {
    {"\x1bOQ", "f2"}, {"\x1bOR", "f3"}, {"\x1bOS", "f4"}, {"\x1b[15~", "f5"}, {"\x1b[17~", "f6"}, {"\x1b[21~", "f10"}};

class FKeys : public testing::Test {
 protected:
  void SetUp() override {
    weird_ = sb_.Path("a b'c\"d$HOME#{x}##\\e;`x`");
    exe_ = weird_ + "/orvane";
    sock_ = weird_ + "/control.sock";
    // A stand-in that writes down the words it was started with.
    MakeExecutable(sb_, exe_, "printf '%s\\n' \"$0\" \"$@\" > '" + sb_.Path("exe.out") + "'\n");
    testsupport::SetEnv("TERM_PROGRAM", std::nullopt);
  }
  void TearDown() override {
    testsupport::SetEnv("TERM_PROGRAM", std::nullopt);
    RemoveFKeys();
  }

  // Sessions s (orvane's: windows info, help and work) and other (not
  // orvane's), their panes showing what reaches them, and a client attached
  // to s on a terminal of its own.
  std::unique_ptr<testsupport::PtyProcess> Attach() {
    tmux_.Run({"new-session", "-d", "-s", "s", "-n", "info", "-x", "100", "-y", "30", "sleep 600"});
    tmux_.Run({"new-window", "-t", "s", "-n", "help", "sleep 600"});
    tmux_.Run({"new-window", "-t", "s", "-n", "work", "cat -v"});
    tmux_.Run({"new-session", "-d", "-s", "other", "-x", "100", "-y", "30", "cat -v"});
    for (const char* w : {"1", "2"}) tmux_.Run({"new-window", "-d", "-t", "other:" + std::string(w), "cat -v"});
    std::vector<std::string> env = util::FilterEnv(config::Current()->environ, "TERM");
    env.push_back("TERM=xterm-256color");
    auto client = std::make_unique<testsupport::PtyProcess>(std::vector<std::string>{"tmux", "attach", "-t", "s"},
                                                            env, 100, 30);
    EXPECT_TRUE(testsupport::WaitFor([&] { return !tmux_.Run({"list-clients"}, false).empty(); }));
    // Keys count once the client has drawn the session.
    EXPECT_TRUE(client->WaitOutput("work"));
    return client;
  }
  std::string Window(const std::string& session = "s") {
    return tmux_.Run({"display-message", "-p", "-t", "=" + session + ":", "#{window_name}"});
  }
  std::string Table() const { return KeyTable(getpid()); }
  // This process's tables with the bindings pointed at the stand-in.
  void Install(bool vscode) {
    testsupport::SetEnv("TERM_PROGRAM", vscode ? std::optional<std::string>("vscode") : std::nullopt);
    InstallFKeys();
    BindFKeys("s");
    for (const auto& b : FKeyBindings(exe_, sock_, vscode))
      tmux_.Run({"bind-key", "-T", vscode ? PrefixKeyTable(getpid()) : Table(), b.key, b.command});
  }
  std::vector<std::string> StandInRan() {
    if (!testsupport::WaitFor([&] { return util::FileExists(sb_.Path("exe.out")); })) return {};
    std::vector<std::string> words;
    // The stand-in writes its words in one go; wait for the last of them.
    testsupport::WaitFor([&] {
      words = Lines(testsupport::ReadFile(sb_.Path("exe.out")));
      return !words.empty() && (words.size() < 2 || words[1] != "fkey" || words.size() == 7);
    });
    std::remove(sb_.Path("exe.out").c_str());
    return words;
  }
  // Whether the pane shows nothing but what it showed, and no tmux mode (a
  // run-shell's output lands in view mode).
  bool PaneUntouched(const std::string& target, const std::string& before) {
    return tmux_.Run({"display-message", "-p", "-t", target, "#{pane_in_mode}"}) == "0\n" &&
           tmux_.Capture(target) == before;
  }

  testsupport::Sandbox sb_;
  testsupport::Tmux tmux_{sb_};
  std::string weird_, exe_, sock_;
};

TEST_F(FKeys, TablesForNormalAndVSCode) {
  auto normal = FKeyBindings("/x/orvane", "/h/control.sock", false);
  auto vscode = FKeyBindings("/x/orvane", "/h/control.sock", true);
  const char* normalKeys[] = {"F1", "F2", "F3", "F4", "F5", "F6", "F9", "F10"};
  const char* vscodeKeys[] = {"1", "2", "3", "4", "5", "6", "9", "0"};
  ASSERT_EQ(normal.size(), 8u);
  ASSERT_EQ(vscode.size(), 8u);
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(normal[i].key, normalKeys[i]);
    EXPECT_FALSE(normal[i].afterPrefix);
    EXPECT_EQ(vscode[i].key, vscodeKeys[i]);
    EXPECT_TRUE(vscode[i].afterPrefix);
    EXPECT_EQ(vscode[i].command, normal[i].command);
  }
  EXPECT_EQ(normal[2].command,
            R"(run-shell -b "'/x/orvane' fkey f3 --socket '/h/control.sock' --client #{q:client_name}")");
  EXPECT_EQ(normal[7].command,
            R"(run-shell -b "'/x/orvane' fkey f10 --socket '/h/control.sock' --client #{q:client_name}")");
  EXPECT_EQ(normal[0].command,
            R"(if-shell -F "#{==:#{window_name},info}" "run-shell -b \"'/x/orvane' select-workspace\"" "select-window -t :=info")");
  for (const auto& b : normal) EXPECT_EQ(b.command.find("curl"), std::string::npos) << b.command;
}

// The keys live in this process's table, which only the sessions it was
// given read; tmux's own tables stay as they were, and removing ours leaves
// nothing behind.
TEST_F(FKeys, OnlyTheSessionsGivenReadTheTableAndRemovingItLeavesNothing) {
  tmux_.Run({"new-session", "-d", "-s", "s", "sleep 600"});
  tmux_.Run({"new-session", "-d", "-s", "other", "sleep 600"});
  const std::string root = tmux_.Run({"list-keys", "-T", "root"}), prefix = tmux_.Run({"list-keys", "-T", "prefix"});
  InstallFKeys();
  BindFKeys("s");

  EXPECT_EQ(tmux_.Run({"list-keys", "-T", "root"}), root);
  EXPECT_EQ(tmux_.Run({"list-keys", "-T", "prefix"}), prefix);
  EXPECT_EQ(tmux_.Run({"show-options", "-v", "-t", "=s:", "key-table"}), Table() + "\n");
  EXPECT_EQ(tmux_.Run({"show-options", "-v", "-t", "=other:", "key-table"}), "");
  std::string f10 = tmux_.Run({"list-keys", "-T", Table(), "F10"});
  EXPECT_NE(f10.find(" fkey f10 --socket "), std::string::npos) << f10;
  EXPECT_NE(f10.find(control::ControlSocketPath()), std::string::npos) << f10;
  std::string f1 = tmux_.Run({"list-keys", "-T", Table(), "F1"});
  EXPECT_NE(f1.find(*util::ExecutablePath() + "' select-workspace"), std::string::npos) << f1;
  EXPECT_NE(tmux_.Run({"list-keys", "-T", Table(), "F9"}).find("#{==:#{window_name},help}"), std::string::npos);
  EXPECT_NE(tmux_.RunStatus({"list-keys", "-T", Table(), "F7"}), 0) << "F7 is not bound";
  EXPECT_NE(tmux_.RunStatus({"list-keys", "-T", Table(), "F8"}), 0) << "F8 is not bound";
  // The root table's bindings (the mouse's among them) work in s too.
  EXPECT_EQ(tmux_.Run({"list-keys", "-T", Table(), "MouseDown1Pane"}),
            tmux_.Run({"list-keys", "-T", "root", "MouseDown1Pane"}).replace(12, 4, Table()));
  const std::string record = sb_.OrvaneHome() + "/keys/" + std::to_string(getpid());
  EXPECT_NE(testsupport::ReadFile(record).find(Table()), std::string::npos);

  RemoveFKeys();
  EXPECT_NE(tmux_.RunStatus({"list-keys", "-T", Table()}), 0) << tmux_.Run({"list-keys", "-T", Table()}, false);
  EXPECT_EQ(tmux_.Run({"show-options", "-v", "-t", "=s:", "key-table"}), "");
  EXPECT_EQ(tmux_.Run({"list-keys", "-T", "root"}), root);
  EXPECT_FALSE(util::FileExists(record));
  RemoveFKeys();  // twice is harmless
}

// In VS Code the digits after the prefix are orvane's in its sessions only:
// tmux's prefix table is shared by every session and stays untouched.
TEST_F(FKeys, VSCodeDigitsAfterThePrefixAreOrvanesInItsSessionsOnly) {
  auto client = Attach();
  const std::string root = tmux_.Run({"list-keys", "-T", "root"}), prefix = tmux_.Run({"list-keys", "-T", "prefix"});
  Install(true);
  EXPECT_EQ(tmux_.Run({"list-keys", "-T", "root"}), root);
  EXPECT_EQ(tmux_.Run({"list-keys", "-T", "prefix"}), prefix);
  EXPECT_EQ(tmux_.Run({"show-options", "-v", "-t", "=s:", "prefix"}), "None\n");
  for (const char* k : {"F1", "F2", "F10"}) EXPECT_NE(tmux_.RunStatus({"list-keys", "-T", Table(), k}), 0) << k;

  tmux_.Run({"select-window", "-t", "s:work"});
  const std::string clientName = Lines(tmux_.Run({"list-clients", "-F", "#{client_name}"})).at(0);
  client->Write("\x02" "2");
  EXPECT_EQ(StandInRan(), (std::vector<std::string>{exe_, "fkey", "f2", "--socket", sock_, "--client", clientName}));
  // The other prefix keys still work here, and the prefix twice types it.
  client->Write("\x02" "p");
  EXPECT_TRUE(testsupport::WaitFor([&] { return Window() == "help\n"; })) << Window();
  client->Write("\x02" "n");
  EXPECT_TRUE(testsupport::WaitFor([&] { return Window() == "work\n"; })) << Window();
  client->Write("\x02\x02" "x");
  EXPECT_TRUE(testsupport::WaitFor([&] { return tmux_.Capture("s:work").find("^Bx") != std::string::npos; }))
      << tmux_.Capture("s:work");

  // Elsewhere the prefix and a digit select that window, as tmux has it.
  tmux_.Run({"switch-client", "-t", "other"});
  ASSERT_TRUE(testsupport::WaitFor([&] { return tmux_.Run({"list-clients", "-F", "#{client_session}"}) == "other\n"; }));
  client->Write("\x02" "2");
  EXPECT_TRUE(testsupport::WaitFor([&] { return tmux_.Run({"display-message", "-p", "-t", "=other:", "#{window_index}"}) == "2\n"; }));
  EXPECT_FALSE(util::FileExists(sb_.Path("exe.out")));

  RemoveFKeys();
  EXPECT_EQ(tmux_.Run({"show-options", "-v", "-t", "=s:", "prefix"}), "");
  EXPECT_NE(tmux_.RunStatus({"list-keys", "-T", PrefixKeyTable(getpid())}), 0);
}

// Each F-key in orvane's session runs orvane with its words intact and
// shows nothing on the pane; a key orvane does not bind, and every key in
// another session, reaches the pane's program as typed.
TEST_F(FKeys, KeysActInOrvanesSessionAndPassThroughElsewhere) {
  auto client = Attach();
  Install(false);
  tmux_.Run({"select-window", "-t", "s:work"});
  const std::string clientName = Lines(tmux_.Run({"list-clients", "-F", "#{client_name}"})).at(0);
  const std::string before = tmux_.Capture("s:work");
  for (auto [bytes, key] : kFKeys) {
    SCOPED_TRACE(key);
    client->Write(bytes);
    EXPECT_EQ(StandInRan(), (std::vector<std::string>{exe_, "fkey", key, "--socket", sock_, "--client", clientName}));
    EXPECT_TRUE(PaneUntouched("s:work", before)) << tmux_.Capture("s:work");
  }
  client->Write("\x1b[18~");  // F7: not orvane's
  EXPECT_TRUE(testsupport::WaitFor([&] { return tmux_.Capture("s:work").find("^[[18~") != std::string::npos; }))
      << tmux_.Capture("s:work");

  tmux_.Run({"switch-client", "-t", "other"});
  ASSERT_TRUE(testsupport::WaitFor([&] { return tmux_.Run({"list-clients", "-F", "#{client_session}"}) == "other\n"; }));
  client->Write("\x1bOQ" "\x1bOP");  // F2, F1
  EXPECT_TRUE(testsupport::WaitFor([&] { return tmux_.Capture("other").find("^[OQ^[OP") != std::string::npos; }))
      << tmux_.Capture("other");
  EXPECT_FALSE(util::FileExists(sb_.Path("exe.out")));
}

TEST_F(FKeys, ToggleInfoAndHelp) {
  auto client = Attach();
  Install(false);
  tmux_.Run({"select-window", "-t", "s:work"});
  client->Write("\x1bOP");  // F1 elsewhere opens info
  EXPECT_TRUE(testsupport::WaitFor([&] { return Window() == "info\n"; })) << Window();
  client->Write("\x1b[20~");  // F9 opens help
  EXPECT_TRUE(testsupport::WaitFor([&] { return Window() == "help\n"; })) << Window();
  client->Write("\x1b[20~");  // F9 in help runs select-workspace
  EXPECT_EQ(StandInRan(), (std::vector<std::string>{exe_, "select-workspace"}));
  tmux_.Run({"select-window", "-t", "s:info"});
  client->Write("\x1bOP");  // F1 in info runs select-workspace too
  EXPECT_EQ(StandInRan(), (std::vector<std::string>{exe_, "select-workspace"}));
}

// The real command with no orchestrator behind the socket, and no curl on
// PATH: the key says why on the status line and leaves the pane alone.
TEST_F(FKeys, AKeyNobodyAnswersSaysWhyOnTheStatusLineNotOnThePane) {
  auto client = Attach();
  testsupport::SetEnv("TERM_PROGRAM", std::nullopt);
  InstallFKeys();
  BindFKeys("s");
  for (const auto& b : FKeyBindings(testsupport::OrvaneBinary(), sock_, false))
    tmux_.Run({"bind-key", "-T", Table(), b.key, b.command});
  // A PATH with tmux on it and nothing else.
  const std::string bin = sb_.Path("tmux-only");
  std::filesystem::create_directories(bin);
  ASSERT_EQ(symlink(proc::LookPath("tmux").value().c_str(), (bin + "/tmux").c_str()), 0);
  tmux_.Run({"set-environment", "-g", "PATH", bin});
  tmux_.Run({"select-window", "-t", "s:work"});
  const std::string before = tmux_.Capture("s:work");
  client->Write("\x1bOQ");
  EXPECT_TRUE(client->WaitOutput("orvane: f2 did nothing: control server unavailable")) << client->Output();
  EXPECT_TRUE(PaneUntouched("s:work", before)) << tmux_.Capture("s:work");
}

// A crashed orchestrator's tables (its record names a process that is gone)
// go at the next start, and sessions it left read tmux's own table again;
// a live orchestrator's stay.
TEST_F(FKeys, LeftoversOfAGoneOrchestratorGoAndALiveOnesStay) {
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  ASSERT_GT(gone, 0);
  waitpid(gone, nullptr, 0);
  pid_t alive = fork();
  if (alive == 0) {
    pause();
    _exit(0);
  }
  ASSERT_GT(alive, 0);
  tmux_.Run({"new-session", "-d", "-s", "left", "sleep 600"});
  for (pid_t pid : {gone, alive}) {
    sb_.WriteFile(sb_.OrvaneHome() + "/keys/" + std::to_string(pid), KeyTable(pid) + "\n");
    tmux_.Run({"bind-key", "-T", KeyTable(pid), "F2", "display-message x"});
    tmux_.Run({"bind-key", "-T", PrefixKeyTable(pid), "2", "display-message x"});
  }
  tmux_.Run({"set-option", "-t", "=left:", "key-table", KeyTable(gone)});
  tmux_.Run({"set-option", "-t", "=left:", "prefix", "None"});

  RemoveLeftoverFKeys();
  EXPECT_NE(tmux_.RunStatus({"list-keys", "-T", KeyTable(gone)}), 0);
  EXPECT_NE(tmux_.RunStatus({"list-keys", "-T", PrefixKeyTable(gone)}), 0);
  EXPECT_FALSE(util::FileExists(sb_.OrvaneHome() + "/keys/" + std::to_string(gone)));
  EXPECT_EQ(tmux_.Run({"show-options", "-v", "-t", "=left:", "key-table"}), "");
  EXPECT_EQ(tmux_.Run({"show-options", "-v", "-t", "=left:", "prefix"}), "");
  EXPECT_EQ(tmux_.RunStatus({"list-keys", "-T", KeyTable(alive), "F2"}), 0);
  EXPECT_EQ(tmux_.RunStatus({"list-keys", "-T", PrefixKeyTable(alive), "2"}), 0);
  EXPECT_TRUE(util::FileExists(sb_.OrvaneHome() + "/keys/" + std::to_string(alive)));
  kill(alive, SIGKILL);
  waitpid(alive, nullptr, 0);
}

}  // namespace
}  // namespace orvane::stream
