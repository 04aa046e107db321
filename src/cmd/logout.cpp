/*
 * Runs the logout subcommand, ignoring its arguments and returning the handler's status.
 */
#include "cmd/execute.h"
#include "internal/auth/auth.h"

namespace orvane::cmd {

int RunLogout(const Args&) { return auth::HandleLogoutCommand(); }

}  // namespace orvane::cmd
