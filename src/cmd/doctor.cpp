// `orvane doctor`: checks, one by one, what a broadcast needs on this machine
// and says how to mend each miss. Exit status 0 only when every check holds.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cmd/execute.h"
#include "config/config.h"
#include "internal/auth/auth.h"
#include "internal/control/control.h"
#include "internal/serve/serve.h"
#include "internal/telemetry/telemetry.h"
#include "internal/util/shell.h"
#include "internal/util/util.h"
#include "jsonutil/jsonutil.h"
#include "proc/proc.h"

namespace orvane::cmd {
namespace {

// The workspace sets tmux's window-size option, which tmux 2.9 introduced.
constexpr int kMinTmuxMajor = 2;
constexpr int kMinTmuxMinor = 9;
// A version query that hangs must not hang the doctor.
constexpr std::chrono::seconds kVersionTimeout{10};

// A warning holds for the doctor's status but is likely to stop a broadcast
// on this machine all the same.
enum class Verdict { kOk, kWarn, kMiss };

// One line of the report. The verdict starts as a miss, so a check must state success explicitly.
struct Check {
  std::string name;
  Verdict verdict = Verdict::kMiss;
  std::string detail;
  std::string fix;  // for a warning or a miss
};

// The fix stays empty because RunDoctor doesn't print one for a check that holds.
Check pass(std::string name, std::string detail) { return {std::move(name), Verdict::kOk, std::move(detail), ""}; }
Check warn(std::string name, std::string detail, std::string fix) {
  return {std::move(name), Verdict::kWarn, std::move(detail), std::move(fix)};
}
Check miss(std::string name, std::string detail, std::string fix) {
  return {std::move(name), Verdict::kMiss, std::move(detail), std::move(fix)};
}

// A file that can't be opened gives an empty string, the same as an empty file; there is no error
// to test for.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Without a newline find gives npos and the whole string is kept. Trailing carriage returns and
// spaces go, since the result is set in the middle of a message.
std::string firstLine(const std::string& s) {
  std::string line = s.substr(0, s.find('\n'));
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

// `<program> <flag>`: its first line of output, or why there is none.
errors::Result<std::string> versionOf(const std::string& path, const char* flag) {
  // The output streams are merged so that a program that fails with its message on stderr still
  // has that message quoted below.
  auto out = proc::Run({.argv = {path, flag}, .merge_output = true, .timeout = kVersionTimeout});
  if (!out) return tl::unexpected(out.error());
  // Asked before Ok(), so that a program that hung is reported as such and not by an exit status.
  if (out->timed_out) return errors::Fail("no answer within " + std::to_string(kVersionTimeout.count()) + " s");
  if (!out->Ok()) {
    std::string why = firstLine(out->out);
    return errors::Fail("exit status " + std::to_string(out->exit_code) + (why.empty() ? "" : ": " + why));
  }
  return firstLine(out->out);
}

Check checkTmux() {
  auto path = proc::LookPath("tmux");
  if (!path) return miss("tmux", "not found on PATH", "install tmux (brew install tmux, apt-get install tmux)");
  auto v = versionOf(*path, "-V");
  if (!v) return miss("tmux", *path + " -V failed: " + v.error().message, "reinstall tmux");
  // "tmux 3.3a", "tmux next-3.6", "tmux openbsd-7.4": the first digits.
  size_t at = v->find_first_of("0123456789");
  int major = 0, minor = 0;
  // The npos test has to come first, as it guards the pointer sum. "tmux next-3.6" is read from
  // the 3 and gives 3 and 6; in "3.3a" the letter is ignored. A version without two numbers, such
  // as a build named only by a word, passes with a note: it can't be shown to be too old.
  if (at == std::string::npos || std::sscanf(v->c_str() + at, "%d.%d", &major, &minor) != 2) {
    return pass("tmux", *v + " (" + *path + "; version not recognised)");
  }
  // The minor number counts only when the major ones are equal: 2.8 is refused, while 2.9 and 3.0
  // pass.
  if (major < kMinTmuxMajor || (major == kMinTmuxMajor && minor < kMinTmuxMinor)) {
    return miss("tmux", *v + " is too old (" + *path + ")",
                "install tmux " + std::to_string(kMinTmuxMajor) + "." + std::to_string(kMinTmuxMinor) +
                    " or newer");
  }
  return pass("tmux", *v + " (" + *path + ")");
}

Check checkClaude() {
  auto path = proc::LookPath("claude");
  if (!path) {
    return miss("claude", "not found on PATH (the agent panes would run bash)",
                "install Claude Code (npm install -g @anthropic-ai/claude-code) and put `claude` on PATH");
  }
  // Finding the program is not enough: a broken installation may sit on PATH and fail when run, so
  // it has to answer.
  auto v = versionOf(*path, "--version");
  if (!v) return miss("claude", *path + " --version failed: " + v.error().message, "reinstall Claude Code");
  // The agent panes run it with --dangerously-skip-permissions, which Claude
  // Code refuses as root outside a sandbox it recognises: the pane would show
  // only that it exited.
  if (geteuid() == 0) {
    // A warning and not a miss, because a recognised sandbox would let it run; the doctor's exit
    // status is unaffected.
    return warn("claude", *v + " (" + *path + "), but orvane runs as root, and Claude Code refuses " +
                              "--dangerously-skip-permissions as root outside a sandbox it recognises",
                "run orvane as an ordinary user");
  }
  return pass("claude", *v + " (" + *path + ")");
}

Check checkTerminalServer() {
  // A ttyd on PATH is reported first; the orvane-ttyd beside this executable is looked for only
  // when there is none.
  if (auto p = proc::LookPath("ttyd")) return pass("terminal server", "ttyd (" + *p + ")");
  auto exe = util::ExecutablePath();
  if (!exe) return miss("terminal server", "ttyd not on PATH; " + exe.error().message, "install ttyd");
  // An empty string means no such program; Beside, further down, only supplies the path to name in
  // the message.
  if (std::string beside = util::ProgramBeside(*exe, "orvane-ttyd"); !beside.empty())
    return pass("terminal server", "orvane-ttyd (" + beside + ")");
  return miss("terminal server", "neither ttyd on PATH nor " + util::Beside(*exe, "orvane-ttyd"),
              "install ttyd, or install orvane whole (cmake --install) so that orvane-ttyd sits beside it");
}

// The broadcast server's auth-config: reachable, and whether it needs a login.
Check checkServer(const std::string& host, bool configured, bool& authRequired) {
  // Sets authRequired only once the server has answered. On either failure below it keeps the
  // caller's value, and checkLogin works with that.
  auto cfg = auth::FetchAuthConfig(host);
  // The same silence calls for different advice: with no server configured the user is told how to
  // run or name one, otherwise the configured host is at fault.
  if (!cfg && !configured) {
    return miss("broadcast server", "none configured (DEDEZUDU_SERVER is not set), and the default " + host +
                                        " does not answer: " + cfg.error().message,
                "run a server of your own, `orvane serve`, and set DEDEZUDU_SERVER=" +
                    std::string(serve::kDefaultListen) +
                    "; or start orvane with scripts/run, which does both; or set DEDEZUDU_SERVER to a "
                    "server's host[:port]");
  }
  if (!cfg) {
    return miss("broadcast server", host + ": " + cfg.error().message,
                "check the network, or set DEDEZUDU_SERVER to the server's host[:port]");
  }
  // Stored before the provider check, so checkLogin learns that a login is needed even when this
  // check goes on to miss.
  authRequired = cfg->AuthRequired;
  if (cfg->AuthRequired && (cfg->KeycloakURL.empty() || cfg->Realm.empty())) {
    return miss("broadcast server", host + ": auth-config requires a login but names no identity provider",
                "the server is misconfigured; tell its operator, or point DEDEZUDU_SERVER elsewhere");
  }
  return pass("broadcast server",
              host + " answers (" + (cfg->AuthRequired ? "login required, provider " + cfg->KeycloakURL
                                                       : std::string("no login required")) +
                  ")");
}

// Rounds down and drops the smaller unit: 3725 s gives "1 h 2 min", 90 s gives "1 min" and 59 s
// stays "59 s".
std::string duration(int64_t seconds) {
  if (seconds >= 3600) return std::to_string(seconds / 3600) + " h " + std::to_string(seconds % 3600 / 60) + " min";
  if (seconds >= 60) return std::to_string(seconds / 60) + " min";
  return std::to_string(seconds) + " s";
}

// Depends on what checkServer found. From the stored credentials it goes by stages: none or
// unreadable, still valid, expired without a refresh token, and expired with one, which is then
// tried.
Check checkLogin(bool authRequired) {
  auto a = auth::LoadAuth();
  if (!a) {
    // Only absent credentials are excused by a server that needs no login; a file that is there
    // but can't be read is a miss either way.
    bool none = a.error().Is(errors::Kind::kNotFound);
    if (none && !authRequired) return pass("login", "not logged in (the server needs none)");
    return miss("login", none ? "not logged in" : "unreadable credentials: " + a.error().message,
                "run `orvane login`");
  }
  std::string who = a->User.PreferredUsername.empty() ? a->User.Email : a->User.PreferredUsername;
  if (who.empty()) who = "an unnamed user";
  // ExpiresAt is compared with the clock in seconds; exactly zero left already counts as expired.
  int64_t left = a->ExpiresAt - static_cast<int64_t>(std::time(nullptr));
  if (left > 0) return pass("login", "logged in as " + who + ", access token valid for " + duration(left));
  // An expired access token is normal: every command refreshes it. Only a
  // refresh that fails needs the user.
  if (a->RefreshToken.empty()) return miss("login", "the access token of " + who + " expired", "run `orvane login`");
  // This performs a real refresh instead of guessing whether one would work, so the doctor needs
  // the network here.
  if (auto st = auth::RefreshToken(*a); !st) {
    return miss("login", "the access token of " + who + " expired and its refresh failed: " + st.error().message,
                "run `orvane login`");
  }
  return pass("login", "logged in as " + who + ", access token expired and refreshed");
}

// Three outcomes: no socket file is fine, as no orchestrator need be running; a file that answers
// is fine; a file with nobody behind it is a miss.
Check checkControlSocket() {
  const std::string path = control::ControlSocketPath();
  if (!util::FileExists(path)) return pass("control socket", "none (no orchestrator running)");
  // An answer of whatever content will do; the reply itself is not examined.
  if (auto r = control::ControlHTTPRequest(path, "GET", "/status")) {
    return pass("control socket", "an orchestrator is running (" + path + ")");
  }
  // The path is quoted for the shell so that the suggested command can be pasted as it stands.
  return miss("control socket", "stale: " + path + " is left over, no orchestrator answers on it",
              "remove it (rm " + util::ShellQuote(path) + "); the next orvane replaces it as well");
}

// The plug-in directory, and the program its MCP registration starts,
// resolved as Claude Code resolves it (the hooks name the same one).
Check checkPlugin() {
  const std::string dir = telemetry::PluginDir();
  const std::string reinstall = "install orvane whole (cmake --install) so that its claude-plugin directory comes along";
  if (dir.empty()) {
    std::string looked;
    // Lists the places tried, since the directory's absence alone would not tell the user where it
    // was expected.
    for (const auto& c : telemetry::PluginDirCandidates()) looked += (looked.empty() ? "" : ", ") + c;
    return miss("claude plug-in", "not found (looked in " + (looked.empty() ? "no place" : looked) + ")", reinstall);
  }
  // The names begin with a slash because they are appended directly to dir.
  for (const char* rel : {"/hooks/hooks.json", "/.claude-plugin/plugin.json"}) {
    if (!util::FileExists(dir + rel)) return miss("claude plug-in", dir + rel + " is missing", reinstall);
  }
  // The file is not tested for existence first: if it can't be parsed, is not an object or lacks
  // the entry, command stays empty and one message covers these cases.
  auto mcp = jsonutil::Parse(readFile(dir + "/.mcp.json"));
  std::string command;
  if (mcp && mcp->is_object()) {
    auto servers = mcp->find("mcpServers");
    // Each level's type is checked before it is indexed, because the file may hold valid JSON of
    // another shape.
    if (servers != mcp->end() && servers->is_object() && servers->contains("orvane")) {
      command = jsonutil::String((*servers)["orvane"], "command");
    }
  }
  if (command.empty()) return miss("claude plug-in", dir + "/.mcp.json names no orvane server", reinstall);
  const std::string root = "${CLAUDE_PLUGIN_ROOT}";
  // The variable is matched as literal text, not looked up in the environment, and only at the
  // start: "${CLAUDE_PLUGIN_ROOT}/bin/x" becomes dir followed by "/bin/x". Another command is
  // tested as written.
  if (command.starts_with(root)) command = dir + command.substr(root.size());
  if (access(command.c_str(), X_OK) != 0) {
    return miss("claude plug-in", dir + ": the command it runs, " + command + ", is not an executable", reinstall);
  }
  return pass("claude plug-in", dir);
}

}  // namespace

int RunDoctor(const Args&) {
  // Stays true if the server doesn't answer, so a missing login is then reported and not excused.
  bool authRequired = true;
  const std::string host = util::GetServerHost();
  // Tells a server the user chose from the default that host may hold, which changes the advice in
  // checkServer.
  const bool configured = !config::Current()->server.empty();
  std::vector<Check> checks;
  checks.push_back(checkTmux());
  checks.push_back(checkClaude());
  checks.push_back(checkTerminalServer());
  // Must run before checkLogin, which reads the authRequired it fills in. The order here is also
  // the order of the report.
  checks.push_back(checkServer(host, configured, authRequired));
  checks.push_back(checkLogin(authRequired));
  checks.push_back(checkControlSocket());
  checks.push_back(checkPlugin());
  int misses = 0, warnings = 0;
  for (const Check& c : checks) {
    const char* word = c.verdict == Verdict::kOk ? "ok" : c.verdict == Verdict::kWarn ? "WARN" : "MISS";
    std::printf("%-5s %s: %s\n", word, c.name.c_str(), c.detail.c_str());
    if (c.verdict == Verdict::kOk) continue;
    // The conditional picks one of the two counters and the increment applies to it; checks that
    // hold have already been skipped.
    ++(c.verdict == Verdict::kWarn ? warnings : misses);
    std::printf("      fix: %s\n", c.fix.c_str());
  }
  // Warnings alone still end in status 0, with a different closing line, so a script can rely on
  // the status for misses only.
  if (misses == 0) {
    std::printf(warnings == 0 ? "\nEverything a broadcast needs is in place.\n"
                              : "\nEverything a broadcast needs is in place, but mind the warning above.\n");
    return 0;
  }
  // Counts misses against all the checks run, warnings left out: two misses among the seven print
  // "2 of 7 checks failed."
  std::printf("\n%d of %zu checks failed.\n", misses, checks.size());
  return 1;
}

}  // namespace orvane::cmd
