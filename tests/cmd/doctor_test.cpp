// `orvane doctor` against arranged machines: each row sets up one miss (or a
// variant that must still pass) and reads what the doctor says and its status.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <functional>

#include "config/config.h"
#include "internal/auth/auth.h"
#include "internal/auth/fake_idp.h"
#include "internal/control/control.h"
#include "internal/util/util.h"
#include "proc/proc.h"
#include "support/sandbox.h"

namespace orvane::cmd {
namespace {

namespace fs = std::filesystem;
using testsupport::FakeIdp;

// A machine: the PATH the doctor sees, the orvane it runs as, the server.
struct Machine {
  // Both references belong to the row loop, which builds them anew for each row, so a Machine must
  // not outlive the loop's body.
  testsupport::Sandbox& sb;
  FakeIdp& idp;
  std::string bin;     // the only directory on PATH
  std::string orvane;  // the executable run
  std::string server;  // DEDEZUDU_SERVER

  // Removes the old entry first, because bin/tmux starts as a symlink to the real tmux and writing
  // through it would aim at that program. Where no entry exists, as for ttyd, the remove does
  // nothing.
  void Script(const std::string& name, const std::string& body) {
    std::string p = bin + "/" + name;
    fs::remove(p);
    sb.WriteFile(p, "#!/bin/sh\n" + body + "\n");
    fs::permissions(p, fs::perms::owner_all);
  }
  // A copy of orvane in a directory of its own: with or without the terminal
  // server and the plug-in beside it.
  void CopyOrvane(bool withTtyd, bool withPlugin) {
    // The program is copied, not linked: a symlink would resolve back to the build directory,
    // where the terminal server and plug-in lie beside it. The two companions can be links. Call
    // it once per sandbox, since copy_file throws when the target exists.
    std::string dir = sb.Path("copy/bin");
    fs::create_directories(dir);
    fs::copy_file(testsupport::OrvaneBinary(), dir + "/orvane");
    if (withTtyd) fs::create_symlink(testsupport::BinaryDir() + "/orvane-ttyd", dir + "/orvane-ttyd");
    if (withPlugin) fs::create_directory_symlink(testsupport::BinaryDir() + "/claude-plugin", dir + "/claude-plugin");
    orvane = dir + "/orvane";
  }
  // Saves a login for alice whose token ends expiresIn seconds from now; a negative number gives
  // one that has already expired. Rows that call it again rely on the second save replacing the
  // loop's valid login.
  void LogIn(int64_t expiresIn) {
    auth::AuthData a;
    a.AccessToken = "tok-doctor";
    a.RefreshToken = "rt-doctor";
    a.ExpiresAt = static_cast<int64_t>(std::time(nullptr)) + expiresIn;
    a.KeycloakURL = idp.Base();
    a.Realm = "test";
    a.ClientID = "orvane-test-client";
    a.User.PreferredUsername = "alice";
    ASSERT_TRUE(auth::SaveAuth(a));
  }
};

struct Row {
  std::string name;
  // Runs after the loop has built a machine on which every check holds, so a row states only its
  // difference from that.
  std::function<void(Machine&)> arrange;
  // The first entry also decides the expected status and closing line: one that begins with "ok"
  // means every check holds, anything else means exactly one miss.
  std::vector<std::string> want;  // lines (or their beginnings) the doctor prints
};

// A socket file nobody listens on, as a crashed orchestrator leaves it.
void leaveStaleSocket(const std::string& path) {
  // Binding creates the socket file and closing the descriptor does not remove it. As listen is
  // never called, a later connect finds the file but is refused.
  ASSERT_TRUE(util::MakeDirs(path.substr(0, path.rfind('/')), 0700));
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(fd);
}

// Each row goes through the same steps: build a healthy machine, let the row change it, run the
// doctor as a child process with a PATH of one directory, then compare status, closing line and
// wanted texts.
TEST(Doctor, EachMissIsNamedWithItsFix) {
  const std::string build = testsupport::BinaryDir();
  const std::string kPlugin = "ok    claude plug-in: " + fs::canonical(build + "/claude-plugin").string();
  const std::string kFixLogin = "      fix: run `orvane login`";
  // Claude Code refuses --dangerously-skip-permissions as root: a doctor run
  // as root says so beside the version, and still holds.
  const bool root = geteuid() == 0;
  const std::string kClaude = root ? "WARN  claude: 2.1.0 (Claude Code) (" : "ok    claude: 2.1.0 (Claude Code) (";
  // As root this is the rest of the claude line, matched by its end. Otherwise there is no such
  // note, and the entry repeats the tmux text, which the row wants anyway, so the list keeps one
  // shape.
  const std::string kRootNote = root ? "), but orvane runs as root, and Claude Code refuses "
                                       "--dangerously-skip-permissions as root outside a sandbox it recognises"
                                     : "ok    tmux: ";
  // These stand outside the loop because the running orchestrator row captures them by reference:
  // its server has to stay up after arrange returns, while the doctor runs.
  types::SharedStatus status;
  control::ListenerPtr orchestrator;

  const std::vector<Row> rows = {
      {"all hold", [](Machine&) {},
       {"ok    tmux: tmux ", kClaude, kRootNote, "ok    terminal server: orvane-ttyd (" + build,
        "ok    broadcast server: 127.0.0.1:", "ok    login: logged in as alice, access token valid for 5",
        "ok    control socket: none (no orchestrator running)", kPlugin}},
      {"no tmux", [](Machine& m) { fs::remove(m.bin + "/tmux"); },
       {"MISS  tmux: not found on PATH", "      fix: install tmux"}},
      {"old tmux", [](Machine& m) { m.Script("tmux", "echo 'tmux 2.6'"); },
       {"MISS  tmux: tmux 2.6 is too old", "      fix: install tmux 2.9 or newer"}},
      {"no claude", [](Machine& m) { fs::remove(m.bin + "/claude"); },
       {"MISS  claude: not found on PATH", "      fix: install Claude Code"}},
      {"claude fails", [](Machine& m) { m.Script("claude", "echo broken >&2; exit 3"); },
       {"MISS  claude: ", "/claude --version failed: exit status 3: broken", "      fix: reinstall Claude Code"}},
      {"no terminal server", [](Machine& m) { m.CopyOrvane(false, true); },
       {"MISS  terminal server: neither ttyd on PATH nor ", "      fix: install ttyd"}},
      {"ttyd on PATH", [](Machine& m) {
         // The copy has no orvane-ttyd beside it, so the script on PATH is the one terminal server
         // left to find.
         m.CopyOrvane(false, true);
         m.Script("ttyd", "exit 0");
       },
       {"ok    terminal server: ttyd ("}},
      {"server unreachable", [](Machine& m) { m.server = "127.0.0.1:1"; },
       {"MISS  broadcast server: 127.0.0.1:1: ", "      fix: check the network, or set DEDEZUDU_SERVER"}},
      // The built-in default does not resolve on the test machine.
      {"no server configured", [](Machine& m) { m.server.clear(); },
       {"MISS  broadcast server: none configured (DEDEZUDU_SERVER is not set), and the default ",
        "      fix: run a server of your own, `orvane serve`, and set DEDEZUDU_SERVER=127.0.0.1:8377; or start "
        "orvane with scripts/run, which does both; or set DEDEZUDU_SERVER to a server's host[:port]"}},
      {"auth-config refused", [](Machine& m) { m.idp.Set(R"({"authConfigStatus":500})"); },
       {"MISS  broadcast server: 127.0.0.1:", ": auth-config returned status 500", "      fix: check the network"}},
      {"not logged in", [](Machine&) { fs::remove(auth::authFilePath()); },
       {"MISS  login: not logged in", kFixLogin}},
      {"expired, refresh refused", [](Machine& m) {
         // The token ended a minute ago, so the doctor has to try a refresh, which the fake
         // identity provider is told to refuse.
         m.LogIn(-60);
         m.idp.Set(R"({"refreshMode":"refuse"})");
       },
       {"MISS  login: the access token of alice expired and its refresh failed: ", kFixLogin}},
      {"expired, refreshed", [](Machine& m) {
         // The accepted token must be the same string that LogIn saves as RefreshToken, or the
         // refresh would fail.
         m.LogIn(-60);
         m.idp.AcceptRefreshToken("rt-doctor");
       },
       {"ok    login: logged in as alice, access token expired and refreshed"}},
      {"stale control socket", [](Machine&) { leaveStaleSocket(control::ControlSocketPath()); },
       {"MISS  control socket: stale: ", "/.orvane/control.sock is left over, no orchestrator answers on it",
        "      fix: remove it (rm "}},
      {"orchestrator running", [&](Machine&) {
         // The server runs in the test's own process and the doctor reaches it from the child. If
         // the start fails, the assertion leaves only this lambda and orchestrator stays as it
         // was.
         auto l = control::StartControlServer(status, [](types::OrchestratorMsg) {});
         ASSERT_TRUE(l) << l.error().message;
         orchestrator = std::move(*l);
       },
       {"ok    control socket: an orchestrator is running"}},
      {"no plug-in", [](Machine& m) { m.CopyOrvane(true, false); },
       {"MISS  claude plug-in: not found (looked in ", "      fix: install orvane whole"}},
      {"plug-in command broken", [](Machine& m) {
         // Passing false for the plug-in leaves its name free for a real copy of the source tree's
         // plug-in. From there its command leads to a path ending in /bin/orvane that holds no
         // executable.
         m.CopyOrvane(true, false);
         std::string plugin = m.sb.Path("copy/bin/claude-plugin");
         fs::copy(testsupport::SourceDir() + "/claude-plugin", plugin, fs::copy_options::recursive);
       },
       {"MISS  claude plug-in: ", "/bin/orvane, is not an executable"}},
  };

  // Looked up on the test's own PATH, since the doctor's PATH holds only the sandbox's bin. The
  // dereference needs tmux to be installed.
  const std::string tmuxPath = *proc::LookPath("tmux");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh sandbox and identity provider for each row keep one row's removed files, scripts and
    // refusals out of the next.
    testsupport::Sandbox sb;
    FakeIdp idp;
    Machine m{sb, idp, sb.Path("bin"), testsupport::OrvaneBinary(), idp.Host()};
    fs::create_directories(m.bin);
    fs::create_symlink(tmuxPath, m.bin + "/tmux");
    m.Script("claude", "echo '2.1.0 (Claude Code)'");
    // 330 seconds is five and a half minutes. The first row wants "valid for 5", so about 30
    // seconds may pass before fewer than five minutes remain.
    m.LogIn(330);
    row.arrange(m);

    proc::Options o;
    o.argv = {m.orvane, "doctor"};
    // Inherited values are dropped first, so the tester's own PATH or server setting cannot decide
    // a row. Only PATH and DEDEZUDU_SERVER are put back below.
    o.env = util::FilterEnv(util::FilterEnv(util::FilterEnv(config::Current()->environ, "PATH"), "DEDEZUDU_SERVER"),
                            "TOLVERN_SERVER");
    o.env->push_back("PATH=" + m.bin);
    // An empty server leaves the variable out altogether, instead of setting it to an empty
    // string, which is what the row without a configured server needs.
    if (!m.server.empty()) o.env->push_back("DEDEZUDU_SERVER=" + m.server);
    o.timeout = std::chrono::seconds(60);
    auto out = proc::Run(o);
    // Closed before the next assertion, which may leave the test, and while this row's sandbox
    // still exists.
    if (orchestrator) control::CleanupControlSocket(std::move(orchestrator));
    ASSERT_TRUE(out) << out.error().message;

    bool allHold = row.want[0].starts_with("ok");
    EXPECT_EQ(out->exit_code, allHold ? 0 : 1) << out->out;
    const std::string inPlace = root ? "\nEverything a broadcast needs is in place, but mind the warning above.\n"
                                     : "\nEverything a broadcast needs is in place.\n";
    // The count is fixed at one of seven, so a row that upsets a second check fails here, and so
    // does adding a check to the doctor without changing this text.
    EXPECT_TRUE(out->out.ends_with(allHold ? inPlace : "\n1 of 7 checks failed.\n")) << out->out;
    for (const std::string& want : row.want) {
      // Each wanted text begins a line, or ends one (the broken command).
      bool found = out->out.find("\n" + want) != std::string::npos || out->out.starts_with(want) ||
                   out->out.find(want + "\n") != std::string::npos;
      // The three searches cover a later line's beginning, the very first line, and a line's end.
      // "/bin/orvane, is not an executable" is found by the last one.
      EXPECT_TRUE(found) << "want " << want << " in:\n" << out->out;
    }
  }
}

}  // namespace
}  // namespace orvane::cmd
