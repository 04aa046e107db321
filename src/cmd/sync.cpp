#include "cmd/execute.h"

namespace orvane::cmd {

int RunSync(const Args&) { return NotAvailable("sync"); }

}  // namespace orvane::cmd
