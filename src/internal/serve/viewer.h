// A viewer's connection to one pane of a stream: it hears the stream's news
// (metadata, panes, state, viewer counts) from the hub and the pane's output
// through the pane's pacer, and may send keyboard messages for the relay.
//
// Its queue is bounded: a viewer that falls behind is sent the pane's
// current screen in place of what waits, so it never slows the relay or the
// other viewers; one whose write has not ended for kStalledViewer is closed.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/serve/context.h"
#include "internal/serve/ws_session.h"

namespace orvane::serve {

class Viewer : public std::enable_shared_from_this<Viewer> {
 public:
  static void Start(Context& ctx, std::shared_ptr<WsSession> session, std::string stream, std::string pane);

  Viewer(Context& ctx, std::shared_ptr<WsSession> session, std::string stream, std::string pane)
      : ctx_(ctx), session_(std::move(session)), stream_(std::move(stream)), pane_(std::move(pane)) {}

  // --- for the pacer ---
  // Queues output; true when it waits for a Flush (hold) rather than going
  // out now.
  bool Output(const Message& m, bool hold);
  void Flush() { session_->Flush(); }
  void Send(const Message& m);
  // The screen in place of the output that waits unsent.
  void Screen(const std::vector<Message>& screen);
  void DropUnsentOutput() { session_->DropUnsentOutput(); }
  bool held = false;  // in its pacer's list of viewers waiting for a Flush

 private:
  void opened();
  void message(const std::string& data, bool text);
  // Answers a keyboard message or a join-code check that failed.
  void refuse(std::string_view why, std::chrono::seconds retry_after = {});
  void closed();
  bool queue(const Message& m);
  void resync();

  Context& ctx_;
  std::shared_ptr<WsSession> session_;
  std::string stream_;
  std::string pane_;
  SubscriptionID sub_ = 0;
  bool joined_ = false;
  // What this connection's proofs of the join code are made over.
  const std::string nonce_ = NewNonce();
};

}  // namespace orvane::serve
