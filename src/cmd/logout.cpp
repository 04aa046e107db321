#include "cmd/execute.h"

namespace orvane::cmd {

int RunLogout(const Args&) { return NotAvailable("logout"); }

}  // namespace orvane::cmd
