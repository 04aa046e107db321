// The live status one orchestrator process shares between its tasks, with a
// small publish/subscribe bus that carries event lines to the control
// server's /events streams.
//
// Mu guards every status field; EventSubMu guards EventSubscribers only. The
// two are never held together: a producer changes fields under Mu, releases
// it, then calls BroadcastEvent. Neither is held across network, process or
// file work, nor while calling OtelShutdown; copy what you need and release.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/types/records.h"
#include "queue/queue.h"

namespace orvane::types {

// The relay's current connection to the server, reduced to what others may do
// with it. The relay makes one per connection; whether the stored handle is
// still a given connection is a pointer comparison.
struct ConnHandle {
  std::function<void()> Close;
};

inline constexpr size_t kEventQueueCapacity = 32;

struct SharedStatus {
  std::mutex Mu;  // guards every field below except EventSubscribers
  std::string StreamID;
  std::string URL;
  std::string PinCode;
  int64_t Viewers = 0;
  std::string Uptime;
  std::string Phase = "menu";  // "menu", "starting" or "live"
  std::string ClaudeSessionID;
  int64_t PendingImages = 0;
  std::string TmuxSession;
  std::string ServerHost;
  std::shared_ptr<ConnHandle> ServerConn;
  std::function<void()> OtelShutdown;  // empty: none
  // nullopt until the first pane is added (the control socket then says null).
  std::optional<std::vector<PaneStatus>> Panes;
  std::vector<std::string> FKeyBarPaneIDs;
  std::vector<queue::QueuePtr<std::string>> EventSubscribers;
  std::mutex EventSubMu;  // guards EventSubscribers only

  // A new, registered queue of event lines with room for 32.
  queue::QueuePtr<std::string> Subscribe();
  // Removes the queue (if registered) and closes it in any case.
  void Unsubscribe(const queue::QueuePtr<std::string>& q);
  // Offers the line to every subscriber without waiting; a full queue loses
  // the line, not its subscription.
  void BroadcastEvent(const std::string& line);
};

}  // namespace orvane::types
