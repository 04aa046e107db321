#include "cmd/execute.h"

namespace orvane::cmd {

int RunSelectWorkspace(const Args&) { return NotAvailable("select-workspace"); }

}  // namespace orvane::cmd
