// The program's entry: the first argument picks the role this process plays.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "config/config.h"

namespace orvane::cmd {

using Args = std::vector<std::string>;

int Execute(int argc, char** argv);

// One subcommand word: what runs it and what `orvane help` says of it.
struct Command {
  const char* word;
  int (*run)(const Args&);
  const char* usage = nullptr;    // e.g. "orvane sync --stream-id ID [FILE | --all]"
  const char* summary = nullptr;  // one line for the command list
  // More for `orvane help WORD`: each option with what it defaults to.
  std::string (*details)() = nullptr;
};
// Every subcommand, in the order the help lists them.
std::span<const Command> Commands();
const Command* FindCommand(const std::string& word);

// The version CMake's project() names.
const char* Version();
// The whole usage: commands, options, environment and files.
std::string UsageText();
// What a refused argument is followed by: where the usage is.
std::string HelpPointer(const std::string& word = "");
// `orvane serve`'s options, each with its default as this process sees it.
std::string ServeOptionsHelp();

// Entry functions, one per subcommand word; each gets the arguments after its
// word and returns the process's exit status.
int RunMCP(const Args& args);
int RunHook(const Args& args);
int RunSync(const Args& args);
int RunLogin(const Args& args);
int RunLogout(const Args& args);
int RunFKeyBar(const Args& args);
int RunSelectWorkspace(const Args& args);
int RunFKey(const Args& args);
int RunHelp(const Args& args);
int RunVersion(const Args& args);
int RunDoctor(const Args& args);
int RunCompletion(const Args& args);
int RunServe(const Args& args);
// The orchestrator gets every argument (there is no subcommand word to drop).
int RunOrchestrator(const Args& args);

struct OrchestratorOptions {
  std::string resume_stream_id;
  bool resume_mode = false;
};

// Scans args for --stream-id / --resume (first match wins), falling back to
// STREAM_ID. Exposed for tests.
OrchestratorOptions ParseOrchestratorOptions(
    const Args& args, const config::Config& cfg);

// The first argument the orchestrator does not take (an unknown option or a
// stray word), or nullopt when every argument is its own or a value of one.
std::optional<std::string> UnknownOrchestratorArgument(const Args& args);

}  // namespace orvane::cmd
