// Runs one of the screens inside the broadcast's tmux session until it quits
// or tmux closes its pane: `orvane fkeybar ARGS` and the `orvane-fkeybar`
// program beside orvane both come here.
#pragma once

#include <string>
#include <vector>

namespace orvane::fkeybar {

// args as SelectMode takes them. A crash prints "[fkeybar] PANIC" with a
// stack dump and exits 1, after putting the terminal back. Returns the exit
// status.
int Run(const std::vector<std::string>& args);

}  // namespace orvane::fkeybar
