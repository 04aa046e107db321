#include "config/config.h"

#include <mutex>

extern char** environ;

namespace orvane::config {
namespace {

std::string_view nameOf(std::string_view entry) { return entry.substr(0, entry.find('=')); }

void fill(Config& c) {
  auto get = [&c](std::string_view name) { return c.Lookup(name); };
  c.home = get("HOME");
  c.orvaneHome = get("ORVANE_HOME");
  c.path = get("PATH");
  c.claudeConfigDir = get("CLAUDE_CONFIG_DIR");
  c.project = get("DEDEZUDU_PROJECT");
  c.server = get("DEDEZUDU_SERVER");
  if (c.server.empty()) c.server = get("TOLVERN_SERVER");
  c.reconnectMaxMs = get("ORVANE_RECONNECT_MAX_MS");
  c.debug = !get("ORVANE_DEBUG").empty();
  c.term = get("TERM");
  c.termProgram = get("TERM_PROGRAM");
  c.tmux = get("TMUX");
  c.resumeStreamId = get("STREAM_ID");
  c.streamId = get("ORVANE_STREAM_ID");
  c.keyboardPin = get("ORVANE_KEYBOARD_PIN");
  c.extraPlugins = get("ORVANE_EXTRA_PLUGINS");
  c.appendSystemPrompt = get("ORVANE_APPEND_SYSTEM_PROMPT");
  c.initialPromptFile = get("ORVANE_INITIAL_PROMPT_FILE");
  c.jobId = get("DEDEZUDU_JOB_ID");
  c.jobMode = get("DEDEZUDU_JOB_MODE") == "1";
  c.autoGit = get("DEDEZUDU_AUTO_GIT") == "1";
  c.commitHint = get("DEDEZUDU_COMMIT_MESSAGE_HINT");
}

std::vector<std::string> processEnviron() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

std::mutex currentMu;  // guards current
std::shared_ptr<const Config> current;

}  // namespace

std::string Config::Lookup(std::string_view name) const {
  // The last entry wins, as getenv's does in practice for duplicated names.
  for (auto it = environ.rbegin(); it != environ.rend(); ++it)
    if (nameOf(*it) == name && it->size() > name.size()) return it->substr(name.size() + 1);
  return "";
}

Config FromEnviron(std::vector<std::string> env) {
  Config c;
  c.environ = std::move(env);
  fill(c);
  return c;
}

Config WithVariables(const Config& base, const std::vector<std::pair<std::string, std::string>>& vars) {
  std::vector<std::string> env = base.environ;
  for (const auto& var : vars) {
    std::erase_if(env, [&var](const std::string& e) { return nameOf(e) == var.first; });
    env.push_back(var.first + "=" + var.second);
  }
  return FromEnviron(std::move(env));
}

std::shared_ptr<const Config> Current() {
  std::lock_guard<std::mutex> lk(currentMu);
  if (!current) current = std::make_shared<const Config>(FromEnviron(processEnviron()));
  return current;
}

void Publish(Config c) {
  auto next = std::make_shared<const Config>(std::move(c));
  std::lock_guard<std::mutex> lk(currentMu);
  current = std::move(next);
}

void Load() { Publish(FromEnviron(processEnviron())); }

}  // namespace orvane::config
