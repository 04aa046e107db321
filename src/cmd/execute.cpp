#include "cmd/execute.h"

#include <cstdio>
#include <cstdlib>

#include "config/config.h"
#include "internal/redact/redact.h"
#include "internal/util/util.h"

namespace orvane::cmd {
namespace {

// Adding a subcommand is one row here and one file beside this one. A row
// without usage is left out of the help (words only other programs type).
constexpr Command kCommands[] = {
    {"login", RunLogin, "orvane login", "sign in to the broadcast server (opens the browser)"},
    {"logout", RunLogout, "orvane logout", "forget the stored credentials"},
    {"sync", RunSync, "orvane sync --stream-id ID [FILE.jsonl | --all]",
     "upload this project's Claude Code transcripts to a stream (default: the most recent)"},
    {"doctor", RunDoctor, "orvane doctor", "check what a broadcast needs and say how to fix each miss"},
    {"completion", RunCompletion, "orvane completion bash|zsh", "print a shell completion script"},
    {"serve", RunServe,
     "orvane serve [--listen HOST:PORT] [--data DIR] [--web DIR] [--idle-timeout SECONDS] [--max-connections N]\n"
     "             [--max-per-address N] [--allow-host NAME]... [--allow-origin ORIGIN]... [--allow-embed ORIGIN]...",
     "run a broadcast server of our own with the viewer page (default 127.0.0.1:8377)", ServeOptionsHelp},
    {"help", RunHelp, "orvane help [COMMAND]", "show this help, or one command's"},
    {"hook", RunHook, "orvane hook EVENT", "called by Claude Code on its hook events (reads JSON on stdin)"},
    {"mcp", RunMCP, "orvane mcp serve", "the MCP server Claude Code starts (JSON-RPC on stdin/stdout)"},
    {"fkeybar", RunFKeyBar, "orvane fkeybar [--info | --help-screen] [--stream-id ID]",
     "the screens inside the broadcast's tmux session"},
    {"select-workspace", RunSelectWorkspace, "orvane select-workspace",
     "back to the last workspace window (bound to F1 and F9)"},
    {"fkey", RunFKey},
    {"--help", RunHelp},
    {"-h", RunHelp},
    {"--version", RunVersion},
};

bool isHelpFlag(const std::string& a) { return a == "--help" || a == "-h"; }

// The commands that send the owner's data to the server (the orchestrator too).
bool sendsOwnerData(const std::string& word) { return word == "hook" || word == "mcp" || word == "sync"; }

// Loads the redaction settings before anything can be sent, so that a bad
// ORVANE_REDACT_EXTRA stops the command at once instead of letting secrets out.
bool loadRedaction() {
  if (auto st = redact::Init(config::Current()->environ); !st) {
    std::fprintf(stderr, "Error: %s\n", st.error().message.c_str());
    return false;
  }
  return true;
}

}  // namespace

std::span<const Command> Commands() { return kCommands; }

const Command* FindCommand(const std::string& word) {
  for (const Command& c : kCommands) {
    if (word == c.word) return &c;
  }
  return nullptr;
}

const char* Version() { return ORVANE_VERSION; }

std::optional<std::string> UnknownOrchestratorArgument(const Args& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--stream-id" || args[i] == "--resume") {
      ++i;  // its value, whatever it looks like; in last position it has none
      continue;
    }
    return args[i];
  }
  return std::nullopt;
}

int Execute(int argc, char** argv) {
  Args args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (!args.empty()) {
    if (const Command* c = FindCommand(args[0])) {
      Args rest(args.begin() + 1, args.end());
      if (c->usage && !rest.empty() && isHelpFlag(rest[0])) return RunHelp({c->word});
      if (sendsOwnerData(c->word) && !loadRedaction()) return 1;
      return c->run(rest);
    }
  }
  // Anything else starts the orchestrator, which creates a tmux session: a
  // mistyped command or option must not do that.
  if (auto bad = UnknownOrchestratorArgument(args)) {
    std::fprintf(stderr, "orvane: unknown %s %s\n%s", bad->starts_with("-") ? "option" : "command",
                 util::Quote(*bad).c_str(), HelpPointer().c_str());
    return 2;
  }
  if (!loadRedaction()) return 1;
  return RunOrchestrator(args);
}

}  // namespace orvane::cmd
