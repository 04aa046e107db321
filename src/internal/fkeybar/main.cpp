// orvane-fkeybar: the screens inside a broadcast's tmux session (the key bar
// under each agent pane, the info and help windows) as a program of their
// own. Six or more of them run for the whole broadcast; each maps only what a
// screen uses instead of all of orvane (its HTTP, TLS and pattern libraries).
// It takes the arguments of `orvane fkeybar`.
#include "config/config.h"
#include "internal/fkeybar/run.h"

int main(int argc, char** argv) {
  // The environment is read here, before any thread can start.
  (void)orvane::config::Current();
  return orvane::fkeybar::Run(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
}
