/*
 * Runs the login subcommand, ignoring its arguments and returning the handler's status.
 */
#include "cmd/execute.h"
#include "internal/auth/auth.h"

namespace orvane::cmd {

int RunLogin(const Args&) { return auth::HandleLoginCommand(); }

}  // namespace orvane::cmd
