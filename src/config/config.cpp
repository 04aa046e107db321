#include "config/config.h"

#include <mutex>
#include <utility>

extern char** environ;

namespace orvane::config {
namespace {

std::string_view nameOf(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// The variables read as they are, each into its field.
constexpr std::pair<const char*, std::string Config::*> kTextFields[] = {
    {"HOME", &Config::home},
    {"ORVANE_HOME", &Config::orvaneHome},
    {"PATH", &Config::path},
    {"CLAUDE_CONFIG_DIR", &Config::claudeConfigDir},
    {"DEDEZUDU_PROJECT", &Config::project},
    {"ORVANE_RECONNECT_MAX_MS", &Config::reconnectMaxMs},
    {"TERM", &Config::term},
    {"TERM_PROGRAM", &Config::termProgram},
    {"TMUX", &Config::tmux},
    {"STREAM_ID", &Config::resumeStreamId},
    {"ORVANE_STREAM_ID", &Config::streamId},
    {"ORVANE_KEYBOARD_PIN", &Config::keyboardPin},
    {"ORVANE_EXTRA_PLUGINS", &Config::extraPlugins},
    {"ORVANE_APPEND_SYSTEM_PROMPT", &Config::appendSystemPrompt},
    {"ORVANE_INITIAL_PROMPT_FILE", &Config::initialPromptFile},
    {"DEDEZUDU_JOB_ID", &Config::jobId},
    {"DEDEZUDU_COMMIT_MESSAGE_HINT", &Config::commitHint},
    {"DEDEZUDU_TOKEN", &Config::jobToken},
    {"DEDEZUDU_BASE_URL", &Config::jobBaseUrl},
    {"DEDEZUDU_OWNER", &Config::jobOwner},
    {"DEDEZUDU_PROJECT_NAME", &Config::jobProjectName},
    {"STAGE_GIT_URL", &Config::stageGitUrl},
    {"STAGE_GIT_TOKEN", &Config::stageGitToken},
    {"STAGE_DIR", &Config::stageDir},
    {"OTEL_EXPORTER_OTLP_ENDPOINT", &Config::otelEndpoint},
    {"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", &Config::otelTracesEndpoint},
    {"OTEL_EXPORTER_OTLP_HEADERS", &Config::otelHeaders},
    {"OTEL_EXPORTER_OTLP_TRACES_HEADERS", &Config::otelTracesHeaders},
    {"OTEL_EXPORTER_OTLP_INSECURE", &Config::otelInsecure},
    {"OTEL_EXPORTER_OTLP_TRACES_INSECURE", &Config::otelTracesInsecure},
    {"OTEL_EXPORTER_OTLP_TIMEOUT", &Config::otelTimeout},
    {"OTEL_EXPORTER_OTLP_TRACES_TIMEOUT", &Config::otelTracesTimeout},
    {"OTEL_SERVICE_NAME", &Config::otelServiceName},
};

// What OwnProgramVariables hands on, in this order: where orvane's files are
// (the control socket, the sessions), how the hooks and the MCP server work
// and report (server, project, job, redaction, tracing, debugging), and how
// the screens draw.
constexpr const char* kOwnProgramVariables[] = {
    "ORVANE_HOME", "CLAUDE_CONFIG_DIR", "DEDEZUDU_SERVER", "TOLVERN_SERVER", "DEDEZUDU_PROJECT",
    "DEDEZUDU_AUTO_GIT", "DEDEZUDU_JOB_MODE", "DEDEZUDU_COMMIT_MESSAGE_HINT", "ORVANE_REDACT", "ORVANE_REDACT_EXTRA",
    "ORVANE_DEBUG", "OTEL_EXPORTER_OTLP_ENDPOINT", "OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "OTEL_EXPORTER_OTLP_HEADERS",
    "OTEL_EXPORTER_OTLP_TIMEOUT", "OTEL_EXPORTER_OTLP_INSECURE", "OTEL_SERVICE_NAME", "TERM_PROGRAM", "NO_COLOR",
    "COLORTERM",
};

void fill(Config& c) {
  for (const auto& [name, field] : kTextFields) c.*field = c.Lookup(name);
  c.server = c.Lookup("DEDEZUDU_SERVER");
  if (c.server.empty()) c.server = c.Lookup("TOLVERN_SERVER");
  c.debug = !c.Lookup("ORVANE_DEBUG").empty();
  c.jobMode = c.Lookup("DEDEZUDU_JOB_MODE") == "1";
  c.autoGit = c.Lookup("DEDEZUDU_AUTO_GIT") == "1";
}

std::vector<std::string> processEnviron() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

// Never destroyed: what runs while the process exits (the tracing
// exporter's last flush, another static's destructor) may still read the
// record, whatever the order in which statics are destroyed.
struct Published {
  std::mutex mu;  // guards record
  std::shared_ptr<const Config> record;
};
Published& published() {
  static Published* p = new Published;
  return *p;
}

}  // namespace

std::string Config::Lookup(std::string_view name) const {
  // The last entry wins, as getenv's does in practice for duplicated names.
  for (auto it = environ.rbegin(); it != environ.rend(); ++it)
    if (nameOf(*it) == name && it->size() > name.size()) return it->substr(name.size() + 1);
  return "";
}

ForTmux OwnProgramVariables(const Config& c) {
  ForTmux out;
  // Each of them reads set but empty as unset.
  for (const char* name : kOwnProgramVariables) {
    if (std::string value = c.Lookup(name); !value.empty()) out.Set.emplace_back(name, std::move(value));
    else out.Unset.emplace_back(name);
  }
  return out;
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
  Published& p = published();
  std::lock_guard<std::mutex> lk(p.mu);
  if (!p.record) p.record = std::make_shared<const Config>(FromEnviron(processEnviron()));
  return p.record;
}

void Publish(Config c) {
  auto next = std::make_shared<const Config>(std::move(c));
  Published& p = published();
  std::lock_guard<std::mutex> lk(p.mu);
  p.record.swap(next);
  // The previous record, if this held its last reference, is freed after
  // the lock is let go.
}

void Load() { Publish(FromEnviron(processEnviron())); }

}  // namespace orvane::config
