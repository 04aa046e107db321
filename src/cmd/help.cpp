// `orvane help [COMMAND]`, `orvane --help` and `orvane --version`.
#include <cstdio>
#include <string>

#include "cmd/execute.h"
#include "internal/session/session.h"
#include "internal/util/util.h"

namespace orvane::cmd {
namespace {

// The text ends with the "Commands:" heading because UsageText appends the command rows straight
// after it; anything added here belongs above that heading.
constexpr char kIntro[] =
    "orvane broadcasts a terminal in which Claude Code works, live, to web viewers.\n"
    "\n"
    "Usage:\n"
    "  orvane [--stream-id ID | --resume ID-or-link]\n"
    "      start a broadcast in a tmux workspace (needs a terminal); --stream-id reuses an id,\n"
    "      --resume takes an id or viewer link and keeps the tmux sessions when it stops\n"
    "  orvane COMMAND [ARGS...]\n"
    "  orvane help COMMAND | orvane COMMAND --help\n"
    "  orvane --version\n"
    "\n"
    "Commands:\n";

// One row of the environment section. A name may hold several variables separated by commas, since
// it is printed as it stands and not looked up.
struct Variable {
  const char* name;
  const char* meaning;
};
// Display text alone: UsageText prints the rows in this order and reads none of the variables, so
// a default quoted here has to be kept in step by hand.
constexpr Variable kEnvironment[] = {
    {"ORVANE_HOME", "base of orvane's files ($ORVANE_HOME/.orvane); default $HOME"},
    {"ORVANE_DEBUG", "any value: debug lines on standard error, and the hooks' in debug.log"},
    {"DEDEZUDU_SERVER, TOLVERN_SERVER", "broadcast server host[:port], first and second choice"},
    {"DEDEZUDU_PROJECT", "project identity owner/name"},
    {"DEDEZUDU_AUTO_GIT, DEDEZUDU_JOB_MODE", "stop hook: refuse uncommitted changes; job mode"},
    {"DEDEZUDU_JOB_ID, DEDEZUDU_COMMIT_MESSAGE_HINT", "job id and commit hint for the hooks"},
    {"STREAM_ID", "stream id to reuse when no option names one"},
    {"ORVANE_KEYBOARD_PIN", "the join code viewers must know to type"},
    {"ORVANE_EXTRA_PLUGINS", "more Claude Code plug-in directories for the agent"},
    {"ORVANE_APPEND_SYSTEM_PROMPT, ORVANE_INITIAL_PROMPT_FILE", "shape the agent's command line"},
    {"CLAUDE_CONFIG_DIR", "where Claude Code keeps transcripts (default ~/.claude)"},
    {"OTEL_EXPORTER_OTLP_ENDPOINT, OTEL_*", "OpenTelemetry tracing (OTLP over HTTP)"},
    {"NO_COLOR, COLORTERM, TERM, TERM_PROGRAM", "screen colours and key labels"},
};

}  // namespace

std::string UsageText() {
  std::string out = kIntro;
  for (const Command& c : Commands()) {
    // A null summary keeps a command out of the list, and keeps a null pointer away from the %s
    // below.
    if (!c.summary) continue;
    char line[256];
    // The word is padded to 18 columns, so "sync" gets 14 blanks and the summaries line up. A
    // longer word pushes its summary to the right. Word and summary must fit the 256 bytes
    // together, or the row loses its newline.
    std::snprintf(line, sizeof line, "  %-18s %s\n", c.word, c.summary);
    out += line;
  }
  out += "\nEnvironment:\n";
  for (const Variable& v : kEnvironment) out += std::string("  ") + v.name + "\n      " + v.meaning + "\n";
  // Asked for at run time, so the heading shows the directory this process would use.
  const std::string dir = session::OrvaneDir();
  out += "\nFiles (in " + dir + "):\n"
         "  auth.json        stored credentials (mode 0600)\n"
         "  sessions/        one file per running broadcast\n"
         "  transcripts/     the hooks' transcript cursors\n"
         "  control.sock     the running orchestrator's control socket\n"
         "  keys/<pid>       the tmux key tables of a running orchestrator, to remove after a crash\n"
         "  debug.log        debug lines of the hooks and the MCP server, while ORVANE_DEBUG is set\n";
  return out;
}

// Both forms end with a newline, so callers print the result last and add none.
std::string HelpPointer(const std::string& word) {
  if (word.empty()) return "Run 'orvane --help' for the commands and their options.\n";
  return "Run 'orvane " + word + " --help' for its options.\n";
}

int RunHelp(const Args& args) {
  if (args.empty()) {
    std::fputs(UsageText().c_str(), stdout);
    return 0;
  }
  const Command* c = FindCommand(args[0]);
  // A command without usage text is answered like an unknown word, with status 2.
  if (!c || !c->usage) {
    std::fprintf(stderr, "orvane: no help for %s\n%s", util::Quote(args[0]).c_str(), HelpPointer().c_str());
    return 2;
  }
  std::printf("Usage: %s\n\n%s\n", c->usage, c->summary);
  // The details come from a function, so defaults are worked out when help is asked for: for
  // serve, that can mean looking up the executable's path.
  if (c->details) std::printf("\n%s", c->details().c_str());
  return 0;
}

int RunVersion(const Args&) {
  std::printf("orvane %s\n", Version());
  return 0;
}

}  // namespace orvane::cmd
