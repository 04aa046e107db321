#include "cmd/execute.h"

namespace orvane::cmd {

int RunFKeyBar(const Args&) { return NotAvailable("fkeybar"); }

}  // namespace orvane::cmd
