/*
 * Builds argument lists for tmux, runs them as child processes and turns exit status and output
 * into results. Run and RunWithInput wrap their arguments in a Call and hand it to the runner that
 * current() picks: the one set through SetRunner, or realRun. RunChecked and query sit on top of
 * Run and make a failed exit an error; the functions that return nothing drop tmux's answer, so a
 * target that is gone passes silently. The runner slot is the one piece of shared state, guarded
 * by its mutex. Attach starts tmux directly instead, since it must hold the terminal for as long
 * as the client lives.
 */
#include "internal/tmux/tmux.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace orvane::tmux {
namespace {

errors::Result<proc::Output> realRun(const Call& c) {
  proc::Options o;
  o.argv = {"tmux"};
  o.argv.insert(o.argv.end(), c.args.begin(), c.args.end());
  o.env = c.env;
  o.stdin_data = c.input;
  o.timeout = kTimeout;
  return proc::Run(o);
}

// An empty runner stands for realRun, so nothing has to be set before the first call.
struct RunnerSlot {
  std::mutex mu;  // guards runner
  Runner runner;
};
RunnerSlot& slot() {
  // Never destroyed: what runs while the process exits (another static's
  // destructor) may still call tmux, whatever the order of destruction.
  static RunnerSlot* s = new RunnerSlot;
  return *s;
}

// Returns a copy, so the lock is released before the runner is called: a tmux call that takes
// seconds holds up neither SetRunner nor calls on other threads, and a runner replaced meanwhile
// stays alive until its call returns.
Runner current() {
  std::lock_guard<std::mutex> lk(slot().mu);
  return slot().runner ? slot().runner : Runner(realRun);
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// For commands that print one value: "%5\n" comes back as "%5". A nonzero exit becomes an error
// carrying tmux's standard error.
errors::Result<std::string> query(std::vector<std::string> args) {
  auto out = Run(std::move(args));
  if (!out) return tl::unexpected(out.error());
  if (!out->Ok()) return errors::Fail("tmux: " + trimmed(out->err));
  return trimmed(out->out);
}

}  // namespace

// The result is empty when the real runner was in use; passing it back later restores that state.
Runner SetRunner(Runner runner) {
  std::lock_guard<std::mutex> lk(slot().mu);
  return std::exchange(slot().runner, std::move(runner));
}

errors::Result<proc::Output> Run(std::vector<std::string> args, std::optional<std::vector<std::string>> env) {
  return current()(Call{std::move(args), std::move(env)});
}

errors::Result<proc::Output> RunWithInput(std::vector<std::string> args, std::string input) {
  return current()(Call{std::move(args), std::nullopt, std::move(input)});
}

errors::Status RunChecked(std::vector<std::string> args, std::optional<std::vector<std::string>> env) {
  auto out = Run(std::move(args), std::move(env));
  if (!out) return tl::unexpected(out.error());
  if (out->Ok()) return {};
  // Tested before the message is built, so that callers can tell a timeout by its kind.
  if (out->timed_out) return errors::Fail("tmux timed out", errors::Kind::kTimeout);
  std::string msg = trimmed(out->err);
  if (msg.empty()) msg = "tmux exited with status " + std::to_string(out->exit_code);
  return errors::Fail(msg);
}

bool HasSession(std::string_view session) {
  auto out = Run({"has-session", "-t", Session(session)});
  return out && out->Ok();
}

void KillSession(std::string_view session) { (void)Run({"kill-session", "-t", Session(session)}); }

// A final newline adds no empty line, but empty lines in between are kept: "a\n\nb\n" gives "a",
// "" and "b". A last line without a newline counts too.
std::vector<std::string> OutputLines(std::string_view out) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string_view::npos) end = out.size();
    lines.emplace_back(out.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// A tmux that fails gives an empty list, the same as having no sessions.
std::vector<std::string> ListSessions() {
  std::vector<std::string> names;
  auto out = Run({"list-sessions", "-F", "#{session_name}"});
  if (!out || !out->Ok()) return names;
  for (auto& line : OutputLines(out->out)) {
    std::string name = trimmed(std::move(line));
    if (!name.empty()) names.push_back(std::move(name));
  }
  return names;
}

void SetOption(std::string_view session, std::string_view option, std::string_view value) {
  (void)Run({"set-option", "-t", Session(session), std::string(option), std::string(value)});
}

void SetEnvironment(std::string_view session, std::string_view name, std::string_view value) {
  (void)Run({"set-environment", "-t", Session(session), std::string(name), std::string(value)});
}

errors::Status NewWindow(std::string_view session, std::string_view window, const std::string& command,
                         std::optional<std::vector<std::string>> env, bool detached,
                         const std::vector<std::pair<std::string, std::string>>& options) {
  std::vector<std::string> args{"new-window"};
  if (detached) args.push_back("-d");
  args.insert(args.end(), {"-t", Session(session), "-n", std::string(window), "sh", "-c", command});
  // tmux runs one call's commands before it looks at a child that ended.
  for (const auto& [option, value] : options)
    args.insert(args.end(), {";", "set-option", "-w", "-t", Window(session, window), option, value});
  return RunChecked(std::move(args), std::move(env));
}

void KillWindow(std::string_view session, std::string_view window) {
  (void)Run({"kill-window", "-t", Window(session, window)});
}

void SelectWindow(std::string_view session, std::string_view window) {
  (void)Run({"select-window", "-t", Window(session, window)});
}

errors::Result<std::string> SplitBelow(std::string_view session, std::string_view window, int lines,
                                       const std::string& command) {
  auto id = query({"split-window", "-v", "-l", std::to_string(lines), "-t", Window(session, window), "-P", "-F",
                   "#{pane_id}", "sh", "-c", command});
  (void)Run({"select-pane", "-t", Pane(session, window)});
  // The split's own result is returned, whatever became of the select-pane after it.
  return id;
}

// With -k tmux ends what the pane still runs; without it the command is refused while the pane is
// active.
errors::Status RespawnPane(std::string_view session, std::string_view window, const std::string& command) {
  return RunChecked({"respawn-pane", "-k", "-t", Pane(session, window), "sh", "-c", command});
}

Command SendTextCommand(std::string_view session, std::string_view window, std::string text) {
  // tmux reads an argument that ends in ";" as the end of a command (what
  // joins a sequence), and "\\;" as a literal ";": text ending in ";" is
  // escaped so that it arrives whole.
  if (!text.empty() && text.back() == ';') {
    // Only the last character matters: "ls;" becomes "ls\;", while "a;b" goes unchanged.
    text.pop_back();
    text += "\\;";
  }
  // -l types the text as characters, so "Enter" is five letters and not the key; "--" keeps text
  // that begins with "-" from being read as an option.
  return {"send-keys", "-t", Pane(session, window), "-l", "--", std::move(text)};
}

Command SendKeyCommand(std::string_view session, std::string_view window, const std::string& key) {
  return {"send-keys", "-t", Pane(session, window), key};
}

errors::Status RunSequence(const std::vector<Command>& commands) {
  std::vector<std::string> args;
  for (const auto& command : commands) {
    if (command.empty()) continue;
    // Joins only after something was added, so skipped commands leave no stray separator: {a}, {},
    // {b} becomes a ; b. tmux drops the rest of the sequence once one command fails.
    if (!args.empty()) args.emplace_back(";");
    args.insert(args.end(), command.begin(), command.end());
  }
  // Nothing to run counts as success, without starting tmux.
  if (args.empty()) return {};
  return RunChecked(std::move(args));
}

std::optional<std::pair<int, int>> PaneSize(std::string_view session, std::string_view window) {
  auto out = query({"display-message", "-p", "-t", Pane(session, window), "#{pane_width} #{pane_height}"});
  if (!out) return std::nullopt;
  int w = 0, h = 0;
  char extra = 0;
  // The extra %c catches trailing text: "80 24" converts two fields and passes, "80 24 x" converts
  // three and is refused.
  if (std::sscanf(out->c_str(), " %d %d %c", &w, &h, &extra) != 2 || w < 1 || h < 1) return std::nullopt;
  return std::pair{w, h};
}

int AttachedClients(std::string_view session) {
  auto out = query({"display-message", "-p", "-t", Session(session), "#{session_attached}"});
  return out ? std::atoi(out->c_str()) : 0;
}

void KillOtherPanes(std::string_view session, std::string_view window) {
  (void)Run({"kill-pane", "-a", "-t", Pane(session, window)});
}

// Uses Run rather than query because trailing spaces and blank lines belong to the screen and must
// not be trimmed.
errors::Result<std::string> CapturePane(std::string_view session, std::string_view window) {
  auto out = Run({"capture-pane", "-p", "-e", "-t", Pane(session, window)});
  if (!out) return tl::unexpected(out.error());
  if (!out->Ok())
    return errors::Fail("tmux exited with status " + std::to_string(out->exit_code) + ": " + trimmed(out->err));
  return out->out;
}

void SwitchClient(std::string_view session) { (void)Run({"switch-client", "-t", Session(session)}); }

void ShowMessage(std::string_view client, std::string_view text) {
  // The text is a format: every "#" doubled shows it as it is.
  std::string shown;
  for (char c : text) {
    shown += c;
    if (c == '#') shown += '#';
  }
  (void)Run({"display-message", "-c", std::string(client), shown});
}

void Attach(std::string_view session, std::vector<std::string> env) {
  proc::StartOptions o;
  o.argv = {"tmux", "attach", "-t", Session(session)};
  o.env = std::move(env);
  o.inherit_stdio = true;
  auto pid = proc::Start(o);
  // Blocks until the client ends and reaps it; no time limit applies.
  if (pid) (void)proc::Wait(*pid);
}

errors::Result<std::string> ClientSessionWindows() {
  return query({"list-windows", "-F", "#{window_activity} #{window_index} #{window_name}"});
}

// The leading colon makes tmux read the rest as a window of the current session: "3" becomes ":3"
// and "=help" becomes ":=help".
void SelectClientWindow(std::string_view index) { (void)Run({"select-window", "-t", ":" + std::string(index)}); }

}  // namespace orvane::tmux
