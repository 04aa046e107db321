/*
 * Checks how orvane reads its command line, at two levels. The table tests call the parsing
 * functions in this process, while the others run the built program and compare its exit status,
 * standard output and standard error. Some expected texts come from UsageText, Commands and
 * FindCommand in this process, so a sandbox is set up first wherever the text depends on orvane's
 * home. Status 0 means help or the version was printed, 2 an unknown option, command or help
 * topic, and 1 a refused stream id, a missing terminal or a refused serve argument.
 */
#include "config/config.h"
#include "cmd/execute.h"

#include <gtest/gtest.h>

#include <map>

#include "internal/util/util.h"
#include "proc/proc.h"
#include "support/sandbox.h"

namespace orvane::cmd {
namespace {

// One command line with the STREAM_ID beside it, and the id and mode that should come out.
// want_resume is true only where --resume supplied the id.
struct OptionsCase {
  Args args;
  std::string env_stream_id;
  std::string want_id;
  bool want_resume;
};

TEST(ParseOrchestratorOptions, Table) {
  const OptionsCase cases[] = {
      {{"--stream-id", "abc", "--resume", "xyz"}, "", "abc", false},
      {{"--resume", "https://host/lives/xyz/"}, "", "xyz", true},
      {{"--resume", "  xyz  "}, "", "xyz", true},
      {{"--stream-id"}, "abc", "abc", false},
      {{"--resume"}, "abc", "abc", false},
      {{"foo", "--stream-id", "s1"}, "env", "s1", false},
      {{"--stream-id", "--resume", "r"}, "", "--resume", false},
      {{}, "", "", false},
      {{"--unknown"}, "e1", "e1", false},
  };
  for (const auto& c : cases) {
    // The configuration is built from this one variable, so a STREAM_ID in the tester's
    // environment plays no part.
    const config::Config cfg = config::FromEnviron({"STREAM_ID=" + c.env_stream_id});
    auto o = ParseOrchestratorOptions(c.args, cfg);
    std::string label;
    for (auto& a : c.args) label += a + " ";
    EXPECT_EQ(o.resume_stream_id, c.want_id) << label;
    EXPECT_EQ(o.resume_mode, c.want_resume) << label;
  }
}

// A resume id that is not a safe stream id stops the orchestrator before it
// creates anything; a valid one gets past the check.
TEST(RunOrchestrator, RejectsInvalidStreamID) {
  // want_err is only the beginning of the message: the reason after the colon is left open, and
  // the 65-letter row stops before the quoted id. The id "a%20b" is reported with its escape
  // undecoded.
  struct Case {
    Args args;
    std::string env_stream_id;
    std::string want_err;
  } cases[] = {
      {{"--stream-id", "../../etc"}, "", "Error: invalid stream id \"../../etc\": "},
      {{"--resume", "https://host/lives/a%20b/"}, "", "Error: invalid stream id \"a%20b\": "},
      {{"--stream-id", "#(touch x)"}, "", "Error: invalid stream id \"#(touch x)\": "},
      {{"--stream-id", std::string(65, 'a')}, "", "Error: invalid stream id "},
      {{}, "bad id", "Error: invalid stream id \"bad id\": "},
  };
  testsupport::Sandbox sb;
  for (const auto& c : cases) {
    proc::Options o;
    o.argv = {testsupport::OrvaneBinary()};
    o.argv.insert(o.argv.end(), c.args.begin(), c.args.end());
    // The inherited STREAM_ID is removed before the row's own is added, so the child sees a single
    // value, which is empty in the rows that pass the id as an option.
    o.env = util::FilterEnv(config::Current()->environ, "STREAM_ID");
    o.env->push_back("STREAM_ID=" + c.env_stream_id);
    auto out = proc::Run(o);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->exit_code, 1);
    EXPECT_TRUE(out->err.starts_with(c.want_err)) << out->err;
    EXPECT_EQ(out->out, "");
  }
}

// Without a terminal the orchestrator stops before it runs tmux at all; a
// valid id gets that far, past the id check.
TEST(RunOrchestrator, WithoutATerminalStopsBeforeTmux) {
  // No id at all, a plain id, and a URL with blanks around it: all three must reach the terminal
  // check and fail there with the same message.
  const Args cases[] = {{}, {"--stream-id", "abc12345"}, {"--resume", " https://host/lives/Ab-c_9/ "}};
  testsupport::Sandbox sb;
  testsupport::Tmux tmux(sb);
  for (const auto& args : cases) {
    proc::Options o;
    o.argv = {testsupport::OrvaneBinary()};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    // STREAM_ID is not put back here, so the first row really runs without an id from either
    // source.
    o.env = util::FilterEnv(config::Current()->environ, "STREAM_ID");
    o.timeout = std::chrono::seconds(30);  // standard input is /dev/null
    auto out = proc::Run(o);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->exit_code, 1);
    EXPECT_EQ(out->err, "Error: orvane needs a terminal\n");
    EXPECT_EQ(out->out, "");
    // No tmux server was started: the lobby was never made.
    EXPECT_NE(tmux.RunStatus({"list-sessions"}), 0);
  }
}

struct CliRun {
  int status;
  std::string out, err;
};

// Runs orvane with the test's environment and waits at most 30 seconds. When it cannot be run, the
// failure is recorded and status -1 comes back, which no test here expects, so the caller's own
// checks fail too instead of reading a missing result.
CliRun runOrvane(const Args& args) {
  proc::Options o;
  o.argv = {testsupport::OrvaneBinary()};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.timeout = std::chrono::seconds(30);
  auto r = proc::Run(o);
  EXPECT_TRUE(r) << r.error().message;
  return r ? CliRun{r->exit_code, r->out, r->err} : CliRun{-1, "", ""};
}

TEST(Help, UsageListsEveryCommandTheEnvironmentAndTheFiles) {
  testsupport::Sandbox sb;
  // The child's output is compared with UsageText called in this process. The text names orvane's
  // home, so both must resolve it inside the same living sandbox.
  for (const Args& args : {Args{"--help"}, Args{"-h"}, Args{"help"}}) {
    CliRun r = runOrvane(args);
    SCOPED_TRACE(args[0]);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, UsageText());
  }
  const std::string usage = UsageText();
  int listed = 0;
  for (const Command& c : Commands()) {
    // A command without a summary is left out of the usage on purpose, so it is neither looked for
    // nor counted.
    if (!c.summary) continue;
    ++listed;
    // The line break and two blanks in front and the blank behind make this match a whole command
    // word at the start of a line, not a mention in running text or the start of a longer word.
    EXPECT_NE(usage.find("\n  " + std::string(c.word) + " "), std::string::npos) << c.word;
  }
  // A lower bound, so the loop cannot pass by finding nothing to check; adding commands does not
  // break it.
  EXPECT_GE(listed, 10);
  for (const char* want : {"--stream-id ID", "--resume", "--version", "ORVANE_HOME", "DEDEZUDU_SERVER",
                           "CLAUDE_CONFIG_DIR", "auth.json", "control.sock", "sessions/"}) {
    EXPECT_NE(usage.find(want), std::string::npos) << want;
  }
  // Where the files live, as this process resolves it.
  EXPECT_NE(usage.find("Files (in " + sb.OrvaneHome() + "):"), std::string::npos) << usage;
}

TEST(Help, VersionIsTheProjectVersion) {
  CliRun r = runOrvane({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string("orvane ") + ORVANE_PROJECT_VERSION + "\n");
  EXPECT_EQ(r.err, "");
}

// Both ways of asking, "help sync" and "sync --help", must open with the same usage line. The
// expected text runs to the blank line after it, so nothing may be added to that line unnoticed,
// while the explanation below stays free.
TEST(Help, CommandHelp) {
  testsupport::Sandbox sb;
  const std::string sync = "Usage: orvane sync --stream-id ID [FILE.jsonl | --all]\n\n";
  struct Case {
    Args args;
    std::string out;
  } cases[] = {
      {{"help", "sync"}, sync},
      {{"sync", "--help"}, sync},
      {{"sync", "-h"}, sync},
      {{"doctor", "--help"}, "Usage: orvane doctor\n\n"},
      {{"mcp", "--help"}, "Usage: orvane mcp serve\n\n"},
      {{"completion", "-h"}, "Usage: orvane completion bash|zsh\n\n"},
  };
  for (const auto& c : cases) {
    CliRun r = runOrvane(c.args);
    // Reads two arguments, so every row in the table must have at least two.
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.starts_with(c.out)) << r.out;
    EXPECT_EQ(r.err, "");
  }
}

// A mistyped option or command never starts the orchestrator (which would
// build a tmux lobby): status 2, one line saying what was refused and where
// the usage is.
TEST(Help, UnknownArgumentsExitTwoWithAPointerToTheUsage) {
  testsupport::Sandbox sb;
  testsupport::Tmux tmux(sb);
  // Command words are matched with their case, so "Hook" is unknown. In "--resume abc extra", abc
  // is used up as the value and extra is what gets refused. A command counts only as the first
  // word, which is why doctor is unknown after "--stream-id x".
  struct Case {
    Args args;
    std::string first_line;
  } cases[] = {
      {{"--bogus"}, "orvane: unknown option \"--bogus\""},
      {{"-x"}, "orvane: unknown option \"-x\""},
      {{"--stream-id", "abc", "--verbose"}, "orvane: unknown option \"--verbose\""},
      {{"statsu"}, "orvane: unknown command \"statsu\""},
      {{"Hook"}, "orvane: unknown command \"Hook\""},
      {{"--resume", "abc", "extra"}, "orvane: unknown command \"extra\""},
      {{"help", "nope"}, "orvane: no help for \"nope\""},
      {{"--stream-id", "x", "doctor"}, "orvane: unknown command \"doctor\""},
  };
  for (const auto& c : cases) {
    CliRun r = runOrvane(c.args);
    SCOPED_TRACE(c.first_line);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.first_line + "\nRun 'orvane --help' for the commands and their options.\n");
  }
  // One look after all the rows is enough: a lobby made by any of them would leave a tmux server
  // that answers.
  EXPECT_NE(tmux.RunStatus({"list-sessions"}), 0);
}

// `orvane help serve` names every option of its usage line with what it is
// when not given, as this machine resolves it (the data directory under
// orvane's home).
TEST(Help, ServeOptionsWithTheirDefaults) {
  testsupport::Sandbox sb;
  // In the last row -h comes after "--listen x", and help is still printed with status 0.
  for (const Args& args : {Args{"help", "serve"}, Args{"serve", "--help"}, Args{"serve", "--listen", "x", "-h"}}) {
    CliRun r = runOrvane(args);
    SCOPED_TRACE(args.back());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const std::string& help = r.out;
    for (const char* want :
         {"  --listen HOST:PORT\n", " [127.0.0.1:8377]\n", "  --idle-timeout SECONDS\n", " [60]\n",
          "  --max-connections N\n", " [20000]\n", "  --max-per-address N\n", " [50]\n"}) {
      EXPECT_NE(help.find(want), std::string::npos) << want << " in:\n" << help;
    }
    // This default depends on the machine, so it is built from the sandbox's home instead of being
    // written out like the others.
    EXPECT_NE(help.find(" [" + sb.OrvaneHome() + "/server]\n"), std::string::npos) << help;
    // Each option of the usage line has a line of its own ending in its default.
    const std::string usage = FindCommand("serve")->usage;
    int options = 0;
    for (size_t at = usage.find("[--"); at != std::string::npos; at = usage.find("[--", at + 1)) {
      // For "[--listen HOST:PORT]", at is the bracket, the name starts one further on and ends
      // before the blank, giving "--listen". An option without a value would end at the closing
      // bracket.
      const std::string name = usage.substr(at + 1, usage.find_first_of(" ]", at) - at - 1);
      const size_t line = help.find("\n  " + name + " ");
      ASSERT_NE(line, std::string::npos) << name;
      // The option's own line ends at meaning, and text is the whole line after it, without its
      // line break. That second line holds the explanation, indented by six blanks, with the
      // default in brackets at its end.
      const size_t meaning = help.find('\n', line + 1);
      const std::string text = help.substr(meaning + 1, help.find('\n', meaning + 1) - meaning - 1);
      EXPECT_TRUE(text.starts_with("      ") && text.ends_with("]") && text.find(" [") != std::string::npos)
          << name << ": " << text;
      ++options;
    }
    // An exact count, so a new option in serve's usage line needs this number raised as well as
    // its own entry in the help.
    EXPECT_EQ(options, 9);
  }
}

// A refused serve argument is one line and a pointer, before anything listens.
TEST(Help, ServeRefusesInOneLine) {
  testsupport::Sandbox sb;
  // An unknown option, a missing value and a value out of range. Unlike an unknown option of
  // orvane itself, which gives 2, these give status 1.
  const std::pair<Args, std::string> cases[] = {
      {{"serve", "--bogus"}, "orvane serve: unknown option \"--bogus\"\n"},
      {{"serve", "--listen"}, "orvane serve: missing value for \"--listen\"\n"},
      {{"serve", "--idle-timeout", "0"}, "orvane serve: invalid value for --idle-timeout: 0\n"},
  };
  for (const auto& [args, first] : cases) {
    CliRun r = runOrvane(args);
    EXPECT_EQ(r.status, 1) << first;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, first + "Run 'orvane serve --help' for its options.\n");
  }
}

// The result is the first argument that is neither an option nor an option's value, or nothing
// when all are understood. In "--stream-id --resume r", "--resume" is the value and r is left
// over. "--weird-id" passes as the value of --resume, but the joined form "--stream-id=abc" is not
// recognised and comes back whole.
TEST(UnknownOrchestratorArgument, Table) {
  const std::pair<Args, std::optional<std::string>> cases[] = {
      {{}, std::nullopt},
      {{"--stream-id", "abc"}, std::nullopt},
      {{"--stream-id", "--resume", "r"}, "r"},
      {{"--resume", "--weird-id"}, std::nullopt},
      {{"--stream-id"}, std::nullopt},
      {{"--stream-id", "a", "--resume", "b"}, std::nullopt},
      {{"--stream-id=abc"}, "--stream-id=abc"},
      {{"foo", "--stream-id", "s1"}, "foo"},
  };
  // A failing row is labelled only with its number of arguments, so the compared values have to
  // tell rows of equal length apart.
  for (const auto& [args, want] : cases) EXPECT_EQ(UnknownOrchestratorArgument(args), want) << args.size();
}

}  // namespace
}  // namespace orvane::cmd
