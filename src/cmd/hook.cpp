#include "cmd/execute.h"
#include "internal/hooks/hooks.h"
#include "internal/telemetry/telemetry.h"

namespace orvane::cmd {

int RunHook(const Args& args) {
  // Tracing is best effort: a bad exporter setting must not change what the
  // hook answers Claude Code.
  auto shutdown = telemetry::InitOTEL();
  int status = hooks::HandleHookCommand(args);
  if (shutdown && *shutdown) (*shutdown)();
  return status;
}

}  // namespace orvane::cmd
