// One relay session between a ttyd-style terminal server and a broadcast
// server, for the throughput script: relay_pump TTYD_PORT SERVER_HOST.
// Ends when the session ends.
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>

#include "config/config.h"
#include "internal/broadcast/broadcast.h"
#include "internal/redact/redact.h"
#include "internal/tmux/tmux.h"
#include "internal/tmux/watch.h"
#include "internal/util/util.h"
#include "loop/loop.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: relay_pump TTYD_PORT SERVER_HOST\n");
    return 2;
  }
  // As orvane itself does: ORVANE_REDACT=0 turns the redaction off.
  if (auto st = orvane::redact::Init(orvane::config::Current()->environ); !st) {
    std::fprintf(stderr, "%s\n", st.error().message.c_str());
    return 1;
  }
  orvane::loop::Loop loop;
  loop.Start();
  // As orvane does: the relay reads its pane's size from the watch on the stream's session.
  std::unique_ptr<orvane::tmux::SessionWatch> watch;
  std::unique_ptr<orvane::broadcast::Relay> relay;
  std::promise<void> ended;
  loop.Post([&] {
    watch = std::make_unique<orvane::tmux::SessionWatch>(loop, orvane::tmux::StreamSession("bench"));
    orvane::broadcast::RelayParams params;
    params.streamID = "bench";
    params.paneId = "main";
    params.ttydPort = std::atoi(argv[1]);
    // As the orchestrator does with the code in force: keys are checked
    // against its hash (ORVANE_KEYBOARD_PIN here, from the start's answer there).
    if (const std::string pin = orvane::config::Current()->keyboardPin; !pin.empty())
      params.pinHash = orvane::util::SHA256Hex(pin);
    orvane::broadcast::RelayLink link;
    link.serverHost = [host = std::string(argv[2])] { return host; };
    link.paneSize = [&watch]() -> std::optional<std::pair<int, int>> {
      if (watch->Running()) return watch->Size("main");
      return std::nullopt;
    };
    // The relay reports the end of its session and would try again: that
    // report ends it.
    link.disconnected = [&] {
      relay.reset();
      watch.reset();
      ended.set_value();
    };
    relay = std::make_unique<orvane::broadcast::Relay>(loop, params, link);
  });
  ended.get_future().wait();
  loop.Stop();
  return 0;
}
