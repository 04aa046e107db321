// The F-key bindings in a private tmux server: what list-keys shows, and what
// a key press does when a real client attached on a pseudo-terminal presses
// it, with the executable and socket at paths full of characters that tmux,
// its formats and sh would otherwise take for their own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <sstream>

#include "config/config.h"
#include "internal/control/control.h"
#include "internal/stream/workspace.h"
#include "internal/util/shell.h"
#include "internal/util/util.h"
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

class FKeys : public testing::Test {
 protected:
  void SetUp() override {
    weird_ = sb_.Path("a b'c\"d$HOME#{x}##\\e;`x`");
    exe_ = weird_ + "/orvane";
    sock_ = weird_ + "/control.sock";
    // Stand-ins that write down the words they were started with.
    MakeExecutable(sb_, exe_, "printf '%s\\n' \"$0\" \"$@\" > '" + sb_.Path("exe.out") + "'\n");
    MakeExecutable(sb_, sb_.Path("bin/curl"), "printf '%s\\n' \"$@\" > '" + sb_.Path("curl.out") + "'\n");
    const char* path = std::getenv("PATH");
    oldPath_ = path ? path : "";
    testsupport::SetEnv("PATH", (sb_.Path("bin") + ":" + oldPath_).c_str());
  }
  void TearDown() override { testsupport::SetEnv("PATH", oldPath_.c_str()); }

  // A session with the windows info, help and work, and a client attached
  // to it on a terminal of its own.
  std::unique_ptr<testsupport::PtyProcess> Attach() {
    tmux_.Run({"new-session", "-d", "-s", "s", "-n", "info", "-x", "100", "-y", "30", "sleep 600"});
    tmux_.Run({"new-window", "-t", "s", "-n", "help", "sleep 600"});
    tmux_.Run({"new-window", "-t", "s", "-n", "work", "sleep 600"});
    std::vector<std::string> env = util::FilterEnv(config::Current()->environ, "TERM");
    env.push_back("TERM=xterm-256color");
    auto client = std::make_unique<testsupport::PtyProcess>(std::vector<std::string>{"tmux", "attach", "-t", "s"},
                                                            env, 100, 30);
    EXPECT_TRUE(testsupport::WaitFor([&] { return !tmux_.Run({"list-clients"}, false).empty(); }));
    // Keys count once the client has drawn the session.
    EXPECT_TRUE(client->WaitOutput("work"));
    return client;
  }
  std::string Window() { return tmux_.Run({"display-message", "-p", "-t", "s", "#{window_name}"}); }
  void Bind(bool vscode) {
    for (const auto& b : FKeyBindings(exe_, sock_, vscode)) {
      if (b.afterPrefix) tmux_.Run({"bind-key", "-T", "prefix", b.key, b.command});
      else tmux_.Run({"bind-key", "-n", b.key, b.command});
    }
  }

  testsupport::Sandbox sb_;
  testsupport::Tmux tmux_{sb_};
  std::string weird_, exe_, sock_, oldPath_;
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
            R"(run-shell "curl -s --unix-socket '/h/control.sock' -X POST 'http://localhost/fkey?key=f3'")");
  EXPECT_EQ(normal[3].command,
            R"(run-shell "curl -s --unix-socket '/h/control.sock' -X POST 'http://localhost/fkey?key=f4'")");
  EXPECT_EQ(normal[1].command,
            R"(run-shell "curl -s --unix-socket '/h/control.sock' -X POST 'http://localhost/fkey?key=f2'")");
  EXPECT_EQ(normal[0].command,
            R"(if-shell -F "#{==:#{window_name},info}" "run-shell \"'/x/orvane' select-workspace\"" "select-window -t :=info")");
}

TEST_F(FKeys, ListKeysShowsTheBindings) {
  tmux_.Run({"new-session", "-d", "-s", "s", "sleep 600"});
  Bind(false);
  std::string f5 = tmux_.Run({"list-keys", "-T", "root", "F5"});
  EXPECT_NE(f5.find("run-shell"), std::string::npos) << f5;
  EXPECT_NE(f5.find("fkey?key=f5"), std::string::npos) << f5;
  EXPECT_NE(tmux_.Run({"list-keys", "-T", "root", "F9"}).find("#{==:#{window_name},help}"), std::string::npos);
  EXPECT_NE(tmux_.Run({"list-keys", "-T", "root", "F3"}).find("fkey?key=f3"), std::string::npos);
  EXPECT_NE(tmux_.RunStatus({"list-keys", "-T", "root", "F7"}), 0) << "F7 is not bound";
  EXPECT_NE(tmux_.RunStatus({"list-keys", "-T", "root", "F8"}), 0) << "F8 is not bound";
}

TEST_F(FKeys, VSCodeUsesThePrefixTableOnly) {
  tmux_.Run({"new-session", "-d", "-s", "s", "sleep 600"});
  testsupport::SetEnv("TERM_PROGRAM", "vscode");
  BindFKeys("s");
  testsupport::SetEnv("TERM_PROGRAM", std::nullopt);
  for (const char* k : {"1", "2", "3", "4", "5", "6", "9", "0"}) {
    std::string line = tmux_.Run({"list-keys", "-T", "prefix", k});
    EXPECT_TRUE(line.find("run-shell") != std::string::npos || line.find("if-shell") != std::string::npos)
        << k << ": " << line;
  }
  for (const char* k : {"F1", "F2", "F3", "F4", "F5", "F6", "F9", "F10"})
    EXPECT_NE(tmux_.RunStatus({"list-keys", "-T", "root", k}), 0) << k;
}

TEST_F(FKeys, BindFKeysUsesTheControlSocketAndThisExecutable) {
  tmux_.Run({"new-session", "-d", "-s", "s", "sleep 600"});
  testsupport::SetEnv("TERM_PROGRAM", std::nullopt);
  BindFKeys("s");
  std::string f10 = tmux_.Run({"list-keys", "-T", "root", "F10"});
  EXPECT_NE(f10.find(control::ControlSocketPath()), std::string::npos) << f10;
  EXPECT_NE(f10.find("fkey?key=f10"), std::string::npos) << f10;
  std::string f1 = tmux_.Run({"list-keys", "-T", "root", "F1"});
  EXPECT_NE(f1.find(*util::ExecutablePath() + "' select-workspace"), std::string::npos) << f1;
}

TEST_F(FKeys, FKeyRequestReachesCurlWordForWord) {
  auto client = Attach();
  Bind(false);
  const std::pair<const char*, const char*> keys[] = {
      {"\x1bOQ", "f2"}, {"\x1bOR", "f3"}, {"\x1bOS", "f4"}, {"\x1b[15~", "f5"}, {"\x1b[17~", "f6"}, {"\x1b[21~", "f10"}};
  for (auto [bytes, key] : keys) {
    SCOPED_TRACE(key);
    std::remove(sb_.Path("curl.out").c_str());
    client->Write(bytes);
    ASSERT_TRUE(testsupport::WaitFor([&] { return util::FileExists(sb_.Path("curl.out")); }));
    ASSERT_TRUE(testsupport::WaitFor([&] { return Lines(testsupport::ReadFile(sb_.Path("curl.out"))).size() == 6; }));
    EXPECT_EQ(Lines(testsupport::ReadFile(sb_.Path("curl.out"))),
              (std::vector<std::string>{"-s", "--unix-socket", sock_, "-X", "POST",
                                        std::string("http://localhost/fkey?key=") + key}));
  }
}

TEST_F(FKeys, ToggleInfoAndHelp) {
  auto client = Attach();
  Bind(false);
  tmux_.Run({"select-window", "-t", "s:work"});
  client->Write("\x1bOP");  // F1 elsewhere opens info
  EXPECT_TRUE(testsupport::WaitFor([&] { return Window() == "info\n"; })) << Window();
  client->Write("\x1b[20~");  // F9 opens help
  EXPECT_TRUE(testsupport::WaitFor([&] { return Window() == "help\n"; })) << Window();
  client->Write("\x1b[20~");  // F9 in help runs select-workspace
  ASSERT_TRUE(testsupport::WaitFor([&] { return Lines(testsupport::ReadFile(sb_.Path("exe.out"))).size() == 2; }));
  EXPECT_EQ(Lines(testsupport::ReadFile(sb_.Path("exe.out"))), (std::vector<std::string>{exe_, "select-workspace"}));
  std::remove(sb_.Path("exe.out").c_str());
  tmux_.Run({"select-window", "-t", "s:info"});
  client->Write("\x1bOP");  // F1 in info runs select-workspace too
  ASSERT_TRUE(testsupport::WaitFor([&] { return Lines(testsupport::ReadFile(sb_.Path("exe.out"))).size() == 2; }));
  EXPECT_EQ(Lines(testsupport::ReadFile(sb_.Path("exe.out"))), (std::vector<std::string>{exe_, "select-workspace"}));
}

}  // namespace
}  // namespace orvane::stream
