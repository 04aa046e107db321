// What one orchestrator process shows of itself to its other threads, and a
// small publish/subscribe bus that carries event lines to the control
// server's /events streams.
//
// The bus also carries the status itself to those who ask for it: every
// Publish whose copy differs from the last one sent (the uptime aside, which
// readers advance on their own clock) becomes a "status" line. That is what
// lets the screens draw on change instead of asking every second.
//
// The orchestrator's state has one owner: the state machine's loop. It alone
// calls Publish, with a fresh copy after every change; the control server,
// the screens' requests, the relays and the command code read Snapshot and
// report back with messages, never by writing here.
//
// mu_ guards the view; EventSubMu guards the subscribers. Neither is held
// across network, process or file work, nor together.
#pragma once

#include <chrono>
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

inline constexpr size_t kEventQueueCapacity = 32;

struct StatusView {
  types::Phase Phase = types::Phase::kMenu;
  std::string StreamID;
  std::string URL;
  std::string PinCode;
  int64_t Viewers = 0;
  std::string Uptime;
  std::string ClaudeSessionID;  // the main pane's conversation
  int64_t PendingImages = 0;
  std::string TmuxSession;
  std::string ServerHost;
  // nullopt until the first pane is added (the control socket then says
  // null); Active is true for exactly one pane once there is one.
  std::optional<std::vector<PaneStatus>> Panes;
  // The panes whose relay is away from the server and trying again.
  std::vector<std::string> Reconnecting;
  // The panes whose terminal server ended on its own: no longer broadcast.
  std::vector<std::string> Failed;
  // Metadata messages dropped from full queues while the server was away.
  uint64_t MetadataDropped = 0;
  // Whether secrets are hidden from the server, and how many were so far.
  bool Redact = true;
  uint64_t Redactions = 0;
  // When the stream went live; unset before.
  std::optional<std::chrono::steady_clock::time_point> LiveSince;
  // Wrong join codes tried on the stream as the server last reported them;
  // 0 when it has not, or since the stream got a new join code.
  int64_t WrongJoinCodes = 0;
  // A new join code has been asked of the server and not yet answered.
  bool NewPinPending = false;
  // Why the last request for a new join code failed; empty when it did not.
  std::string NewPinError;
  // Why the last start failed, until the next start; empty when it did not.
  std::string StartError;
};

// The status as one JSON object, keys in ascending order: the /status reply
// (failed, metadataDropped, pendingImages, phase, pinCode, reconnecting,
// redact, redactions, streamId, uptime, url, viewers). With a type ("init",
// "status") it is an event line's object: also panes, type and, once live,
// uptimeSeconds (whole seconds since LiveSince, as of now). Both carry the
// join code's news only while there is some: newPinError, newPinPending
// (true) and wrongJoinCodes; and startError only after a start that failed.
ordered_json StatusJSON(const StatusView& v, std::string_view type = {});

struct Subscription {
  // Also the status lines (see the top of this file).
  bool status = false;
  // Called after a line was queued, on the publisher's thread and without
  // any lock held: it must not block.
  std::function<void()> wake;
};

struct SharedStatus {
  StatusView Snapshot() const;
  // The state machine's loop only.
  void Publish(StatusView v);

  struct Subscriber {
    queue::QueuePtr<std::string> lines;
    Subscription opts;
  };
  std::vector<Subscriber> EventSubscribers;
  std::mutex EventSubMu;  // guards EventSubscribers and lastStatus_ only

  // A new, registered queue of event lines with room for 32.
  queue::QueuePtr<std::string> Subscribe(Subscription opts = {});
  // Removes the queue (if registered) and closes it in any case; its wake is
  // rung once more.
  void Unsubscribe(const queue::QueuePtr<std::string>& q);
  // Offers the line to every subscriber without waiting; a full queue loses
  // the line, not its subscription.
  void BroadcastEvent(const std::string& line);

 private:
  void broadcast(const std::string& line, bool statusLine);

  mutable std::mutex mu_;  // guards view_
  StatusView view_;
  // The last status line sent without its uptime: a copy that differs only
  // in the uptime sends nothing.
  std::string lastStatus_;
};

}  // namespace orvane::types
