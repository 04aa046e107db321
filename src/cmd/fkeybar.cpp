// `orvane fkeybar [--info|--menu] [--help-screen] [--stream-id ID]`: one of
// the screens inside the broadcast's tmux session. The panes run the same
// screens through the smaller `orvane-fkeybar` program when it is installed
// beside orvane; this command is the one a lone orvane executable falls back on.
#include "cmd/execute.h"
#include "internal/fkeybar/run.h"

namespace orvane::cmd {

int RunFKeyBar(const Args& args) { return fkeybar::Run(args); }

}  // namespace orvane::cmd
