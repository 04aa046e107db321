#include "cmd/execute.h"

#include <cstdio>
#include <cstdlib>

namespace orvane::cmd {
namespace {

struct Entry {
  const char* word;
  int (*run)(const Args&);
};

// Adding a subcommand is one row here and one file beside this one.
constexpr Entry kEntries[] = {
    {"mcp", RunMCP},
    {"hook", RunHook},
    {"sync", RunSync},
    {"login", RunLogin},
    {"logout", RunLogout},
    {"fkeybar", RunFKeyBar},
    {"select-workspace", RunSelectWorkspace},
};

}  // namespace

int Execute(int argc, char** argv) {
  Args args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (!args.empty()) {
    for (const Entry& e : kEntries) {
      if (args[0] == e.word) return e.run(Args(args.begin() + 1, args.end()));
    }
  }
  return RunOrchestrator(args);
}

}  // namespace orvane::cmd
