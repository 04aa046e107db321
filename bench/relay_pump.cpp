// One relay session between a ttyd-style terminal server and a broadcast
// server, for the throughput script: relay_pump TTYD_PORT SERVER_HOST.
// Ends when the session ends.
#include <cstdlib>
#include <cstdio>

#include "internal/broadcast/broadcast.h"
#include "internal/redact/redact.h"
#include "config/config.h"
#include "internal/tmux/tmux.h"
#include "internal/tmux/watch.h"
#include "proc/proc.h"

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
  orvane::broadcast::RelayLink link;
  link.serverHost = [host = std::string(argv[2])] { return host; };
  // As orvane does: the relay reads its pane's size from the watch on the stream's session.
  link.watch = std::make_shared<orvane::tmux::SessionWatch>(orvane::tmux::StreamSession("bench"));
  auto meta = std::make_shared<orvane::queue::Queue<std::string>>(orvane::types::kMetaChCapacity);
  // The relay reports the end of its session and would try again: that
  // report stops it.
  auto stop = std::make_shared<orvane::broadcast::RelayStop>();
  link.disconnected = [stop] { stop->Stop(); };
  orvane::broadcast::ConnectBroadcast("bench", link, meta, std::atoi(argv[1]), "main", stop);
  return 0;
}
