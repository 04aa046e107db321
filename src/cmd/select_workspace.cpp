// `orvane select-workspace`: run by the F1 and F9 bindings inside tmux to go
// back from the info or help window to the most recent workspace window.
#include "cmd/execute.h"
#include "internal/stream/screens.h"

namespace orvane::cmd {

int RunSelectWorkspace(const Args&) {
  stream::SelectWorkspaceWindow();
  return 0;
}

}  // namespace orvane::cmd
