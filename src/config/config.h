// The process's configuration: every environment variable orvane reads, read
// into one record.
//
// The environment is read once, when the process starts (the first call of
// Current, which main makes before it starts any thread), and replaced only by
// publishing a new copy (the broadcast server's env answer). Nothing calls
// setenv: changing the environment while another thread reads it is undefined
// behaviour, and child processes get the record's environment explicitly.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::config {

struct Config {
  // Where orvane keeps its files and finds programs.
  std::string home;        // HOME
  std::string orvaneHome;  // ORVANE_HOME
  std::string path;        // PATH
  std::string claudeConfigDir;  // CLAUDE_CONFIG_DIR: Claude Code's files, when not under HOME

  // The broadcast server: DEDEZUDU_SERVER, else TOLVERN_SERVER; empty means
  // the built-in default.
  std::string server;
  std::string project;  // DEDEZUDU_PROJECT: "owner/name" shown for the stream
  std::string reconnectMaxMs;  // ORVANE_RECONNECT_MAX_MS (tests shorten the backoff)
  bool debug = false;          // ORVANE_DEBUG set and not empty

  // The owner's terminal (the colour settings, NO_COLOR and COLORTERM, are
  // looked up by the terminal styles' own rules).
  std::string term;         // TERM
  std::string termProgram;  // TERM_PROGRAM
  std::string tmux;         // TMUX: set when we run inside a tmux client

  // A stream's settings, set by the stream start for the processes of its
  // panes (the agent, its hooks and MCP server) or by the owner.
  std::string resumeStreamId;      // STREAM_ID
  std::string streamId;            // ORVANE_STREAM_ID
  std::string keyboardPin;         // ORVANE_KEYBOARD_PIN
  std::string extraPlugins;        // ORVANE_EXTRA_PLUGINS
  std::string appendSystemPrompt;  // ORVANE_APPEND_SYSTEM_PROMPT
  std::string initialPromptFile;   // ORVANE_INITIAL_PROMPT_FILE
  std::string jobId;               // DEDEZUDU_JOB_ID
  bool jobMode = false;            // DEDEZUDU_JOB_MODE=1
  bool autoGit = false;            // DEDEZUDU_AUTO_GIT=1
  std::string commitHint;          // DEDEZUDU_COMMIT_MESSAGE_HINT
  // More of them, which orvane only copies into the stream's session.
  std::string jobToken;        // DEDEZUDU_TOKEN
  std::string jobBaseUrl;      // DEDEZUDU_BASE_URL
  std::string jobOwner;        // DEDEZUDU_OWNER
  std::string jobProjectName;  // DEDEZUDU_PROJECT_NAME
  std::string stageGitUrl;     // STAGE_GIT_URL
  std::string stageGitToken;   // STAGE_GIT_TOKEN
  std::string stageDir;        // STAGE_DIR

  // Tracing: the OTLP exporter's settings. Where a traces-only variable
  // exists it wins over the general one when set.
  std::string otelEndpoint;        // OTEL_EXPORTER_OTLP_ENDPOINT
  std::string otelTracesEndpoint;  // OTEL_EXPORTER_OTLP_TRACES_ENDPOINT
  std::string otelHeaders;         // OTEL_EXPORTER_OTLP_HEADERS
  std::string otelTracesHeaders;   // OTEL_EXPORTER_OTLP_TRACES_HEADERS
  std::string otelInsecure;        // OTEL_EXPORTER_OTLP_INSECURE
  std::string otelTracesInsecure;  // OTEL_EXPORTER_OTLP_TRACES_INSECURE
  std::string otelTimeout;         // OTEL_EXPORTER_OTLP_TIMEOUT
  std::string otelTracesTimeout;   // OTEL_EXPORTER_OTLP_TRACES_TIMEOUT
  std::string otelServiceName;     // OTEL_SERVICE_NAME

  // The whole environment as NAME=value entries, in their order: what child
  // processes are given and what the redaction scans for the owner's
  // secrets.
  std::vector<std::string> environ;

  // The value of name in environ; "" when unset.
  std::string Lookup(std::string_view name) const;
};

// The variables orvane's own programs read when tmux runs them: the screens,
// the hooks and the MCP server Claude Code starts, the key bindings' commands.
// A tmux server started earlier, from another shell, has an environment of
// its own, so each session orvane creates is given these as this process has
// them (Set), and those this process has not are taken out of it (Unset).
struct ForTmux {
  std::vector<std::pair<std::string, std::string>> Set;
  std::vector<std::string> Unset;
};
ForTmux OwnProgramVariables(const Config& c);

// The record of an environment given as NAME=value entries.
Config FromEnviron(std::vector<std::string> environ);

// The record with the variables set (added or replaced) in environ and in the
// fields they feed.
Config WithVariables(const Config& base, const std::vector<std::pair<std::string, std::string>>& vars);

// The process's record; the first call reads the process environment.
std::shared_ptr<const Config> Current();

// Makes c the process's record. Readers holding the previous copy keep it.
void Publish(Config c);

// Reads the process environment again and publishes it: for main at start and
// for tests that change their own environment.
void Load();

}  // namespace orvane::config
