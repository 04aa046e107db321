// `orvane fkey KEY --socket PATH --client NAME`: run by the F-key bindings
// inside tmux (in the background, through run-shell) to hand a key to the
// orchestrator behind the control socket. tmux shows whatever the command
// prints, and its exit status when not 0, over the pane the owner looks at
// (and the viewers with it), so it prints nothing and exits 0 even when the
// orchestrator does not answer: that it says on the status line of the
// client whose key it was.
#include <cstdio>

#include "cmd/execute.h"
#include "internal/control/control.h"
#include "internal/tmux/tmux.h"

namespace orvane::cmd {
namespace {

// f2 ... f10: the only keys the bindings send, and nothing that would bend
// the request's path.
bool validKey(const std::string& key) {
  if (key.size() < 2 || key.size() > 3 || key[0] != 'f') return false;
  for (size_t i = 1; i < key.size(); ++i)
    if (key[i] < '0' || key[i] > '9') return false;
  return true;
}

}  // namespace

int RunFKey(const Args& args) {
  std::string key, socket = control::ControlSocketPath(), client;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--socket" && i + 1 < args.size()) socket = args[++i];
    else if (args[i] == "--client" && i + 1 < args.size()) client = args[++i];
    else key = args[i];
  }
  if (!validKey(key)) {
    std::fprintf(stderr, "usage: orvane fkey f2|f3|f4|f5|f6|f10 [--socket PATH] [--client NAME]\n");
    return 2;
  }
  auto reply = control::ControlHTTPRequest(socket, "POST", "/fkey?key=" + key);
  if (reply) return 0;
  const std::string why = "orvane: " + key + " did nothing: " + reply.error().message;
  if (client.empty()) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }
  tmux::ShowMessage(client, why);
  return 0;
}

}  // namespace orvane::cmd
