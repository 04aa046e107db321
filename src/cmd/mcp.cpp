#include "cmd/execute.h"

namespace orvane::cmd {

int RunMCP(const Args&) { return NotAvailable("mcp"); }

}  // namespace orvane::cmd
