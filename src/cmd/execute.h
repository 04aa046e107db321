// The program's entry: the first argument picks the role this process plays.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orvane::cmd {

using Args = std::vector<std::string>;

int Execute(int argc, char** argv);

// Entry functions, one per subcommand word; each gets the arguments after its
// word and returns the process's exit status.
int RunMCP(const Args& args);
int RunHook(const Args& args);
int RunSync(const Args& args);
int RunLogin(const Args& args);
int RunLogout(const Args& args);
int RunFKeyBar(const Args& args);
int RunSelectWorkspace(const Args& args);
// The orchestrator gets every argument (there is no subcommand word to drop).
int RunOrchestrator(const Args& args);

struct OrchestratorOptions {
  std::string resume_stream_id;
  bool resume_mode = false;
};

// Scans args for --stream-id / --resume (first match wins), falling back to
// STREAM_ID from getenv. Exposed for tests.
OrchestratorOptions ParseOrchestratorOptions(
    const Args& args, const std::function<std::string(const char*)>& getenv);

}  // namespace orvane::cmd
