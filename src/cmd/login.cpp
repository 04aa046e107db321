#include "cmd/execute.h"

namespace orvane::cmd {

int RunLogin(const Args&) { return NotAvailable("login"); }

}  // namespace orvane::cmd
