#include "cmd/execute.h"

namespace orvane::cmd {

int RunHook(const Args&) { return NotAvailable("hook"); }

}  // namespace orvane::cmd
