#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "cmd/execute.h"
#include "internal/mcp/serve.h"

namespace orvane::cmd {

int RunMCP(const Args& args) {
  if (args.empty() || args[0] != "serve") {
    std::fputs("usage: orvane mcp serve\n", stderr);
    return 1;
  }
  // Claude Code reads standard output as the protocol stream, so answers go
  // to a private copy of it and anything else that writes to standard output
  // lands on standard error instead. A client that has gone shows up as a
  // failed write, not as SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  int out = dup(STDOUT_FILENO);
  if (out < 0) {
    std::perror("Error: mcp serve");
    return 1;
  }
  if (dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    // No standard error to borrow: stray output is then dropped.
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      dup2(null, STDOUT_FILENO);
      close(null);
    }
  }
  mcp::HandleMCPServe(STDIN_FILENO, out);
  close(out);
  return 0;
}

}  // namespace orvane::cmd
