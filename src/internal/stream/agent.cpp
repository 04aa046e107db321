// Claude Code's command line in an agent pane. The line is run by `sh -c`, so
// every value in it is one shell word: whatever the user put into a path or
// the environment reaches Claude Code as exactly one argument and is never
// run as shell syntax.
#include "config/config.h"
#include "internal/stream/agent.h"

#include <chrono>
#include <cstdlib>
#include <string_view>

#include "internal/session/session.h"
#include "internal/util/util.h"
#include "internal/telemetry/telemetry.h"
#include "internal/util/shell.h"
#include "internal/tmux/tmux.h"
#include "proc/proc.h"

namespace orvane::stream {
namespace {

// git answers at once; a hung one must not hold a restart for ever.
constexpr std::chrono::milliseconds kGitTimeout{10000};

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

std::string claudeBase(const config::Config& cfg, const std::string& claudePath) {
  return util::ShellQuote(claudePath) + " --dangerously-skip-permissions" + buildPluginFlags(cfg) +
         buildAppendSystemPromptFlag(cfg);
}

}  // namespace

std::string buildPluginFlags(const config::Config& cfg) {
  std::string out;
  if (std::string dir = telemetry::PluginDir(); !dir.empty()) out += " --plugin-dir " + util::ShellQuote(dir);
  const std::string extra = cfg.extraPlugins;
  std::string_view rest = extra;
  while (!rest.empty()) {
    size_t colon = rest.find(':');
    std::string_view entry = trimSpace(rest.substr(0, colon));
    if (!entry.empty()) out += " --plugin-dir " + util::ShellQuote(entry);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return out;
}

std::string buildAppendSystemPromptFlag(const config::Config& cfg) {
  const std::string prompt = cfg.appendSystemPrompt;
  if (prompt.empty()) return "";
  return " --append-system-prompt " + util::ShellQuote(prompt);
}

std::string buildInitialPromptArg(const config::Config& cfg) {
  const std::string path = cfg.initialPromptFile;
  if (path.empty()) return "";
  // Read by the pane's shell when Claude Code starts, so the prompt is the
  // file's content at that moment; the quotes keep it one argument.
  return " \"$(cat " + util::ShellQuote(path) + ")\"";
}

std::string buildClaudeCommand(const config::Config& cfg, const std::string& claudePath,
                               const std::string& sessionID) {
  std::string cmd = claudeBase(cfg, claudePath) + buildInitialPromptArg(cfg);
  if (!sessionID.empty()) cmd += " --session-id " + util::ShellQuote(sessionID);
  return cmd;
}

std::string buildClaudeResumeCommand(const config::Config& cfg, const std::string& claudePath,
                                     const std::string& sessionID) {
  return claudeBase(cfg, claudePath) + " --resume " + util::ShellQuote(sessionID);
}

std::string agentPaneCommand(const std::string& command, const std::string& agent, bool restartable) {
  // The key the workspace binds to the restart (see FKeyBindings).
  const char* key = config::Current()->termProgram == "vscode" ? "Ctrl-b 6" : "F6";
  const std::string after = restartable ? std::string(" Press ") + key + " to restart it." : std::string();
  // Ctrl-C reaches every process of the pane: the shell outlives it to say
  // how the agent ended (a trap, unlike an ignored signal, does not pass to
  // the agent). A status above 128 is the shell's report of a signal. The
  // shell then stays, and the screen with it, swallowing what is typed (a
  // pane that tmux keeps once it has ended scrolls its screen by a line for
  // its own notice, and the agent's first line, often its error, would go),
  // until a restart replaces it.
  return "trap : INT; { " + command +
         "\n}; s=$?; if [ \"$s\" -gt 128 ]; then how=\"was ended by signal $((s - 128))\"; "
         "else how=\"exited with status $s\"; fi; printf '\\n%s %s.%s\\n' " +
         util::ShellQuote(agent) + " \"$how\" " + util::ShellQuote(after) +
         "; stty -echo 2>/dev/null; while :; do cat >/dev/null; sleep 1; done";
}

std::string workdirPrefix() {
  proc::Options o;
  o.argv = {"git", "rev-parse", "--show-toplevel"};
  o.timeout = kGitTimeout;
  auto top = proc::Capture(o);
  if (!top || top->empty()) return "";
  return "cd " + util::ShellQuote(*top) + " && ";
}

errors::Status DoRestartClaude(const config::Config& cfg, const std::string& sessionName, bool resume,
                               const std::string& claudeSessionID, const std::vector<std::string>& paneIds) {
  const std::string window = !paneIds.empty() && !paneIds.front().empty() ? paneIds.front() : tmux::kMainWindow;
  util::Debugf("[restart] starting restart for target=%s\n", tmux::Pane(sessionName, window).c_str());

  auto claude = proc::LookPath("claude");
  if (!claude) {
    util::Debugf("[restart] claude not found: %s\n", claude.error().message.c_str());
    return errors::Fail("claude not found", claude.error());
  }

  const bool kept = !claudeSessionID.empty() && session::ClaudeTranscriptExists(claudeSessionID);
  if (resume && !claudeSessionID.empty() && !kept)
    util::Debugf("[restart] conversation %s was never kept; starting it anew\n", claudeSessionID.c_str());
  std::string cmd = resume && kept ? buildClaudeResumeCommand(cfg, *claude, claudeSessionID)
                                   : buildClaudeCommand(cfg, *claude, claudeSessionID);
  cmd = workdirPrefix() + cmd;
  util::Debugf("[restart] respawning pane with: %s\n", cmd.c_str());

  if (auto st = tmux::RespawnPane(sessionName, window, agentPaneCommand(cmd, "Claude Code", true)); !st) {
    util::Debugf("[restart] respawn-pane failed: %s\n", st.error().message.c_str());
    return errors::Fail("respawn-pane failed", st.error());
  }
  util::Debugf("[restart] restart complete\n");
  return {};
}

}  // namespace orvane::stream
