#include "internal/serve/viewer.h"

#include "internal/protocol/limits.h"
#include "internal/serve/limits.h"
#include "internal/util/util.h"
#include "jsonutil/jsonutil.h"

namespace orvane::serve {

using jsonutil::json;

void Viewer::Start(Context& ctx, std::shared_ptr<WsSession> session, std::string stream, std::string pane) {
  auto v = std::make_shared<Viewer>(ctx, session, std::move(stream), std::move(pane));
  // The session holds its handlers, and with them the viewer, until it ends.
  session->Accept({
                                      .opened = [v] { v->opened(); },
                                      .message = [v](std::string data, bool text) { v->message(data, text); },
                                      .closed = [v] { v->closed(); },
                                  });
}

void Viewer::opened() {
  std::weak_ptr<Viewer> weak = weak_from_this();
  sub_ = ctx_.hub.Subscribe(StreamTopic(stream_), [weak](const Message& m) {
    if (auto v = weak.lock()) v->Send(m);
  });
  Registry& registry = ctx_.registry;
  ctx_.pacers.Join(stream_, pane_, shared_from_this(),
                   [&registry, stream = stream_, pane = pane_] { return registry.DrawScreen(stream, pane); });
  joined_ = true;
  queue(TextMessage(ctx_.registry.Hello(stream_, pane_, nonce_)));
  for (const auto& m : ctx_.registry.DrawScreen(stream_, pane_)) queue(m);
  session_->Flush();
  ctx_.registry.ViewersChanged(stream_);
}

void Viewer::closed() {
  ctx_.guesses.Forget(session_->Peer().Id());
  ctx_.hub.Unsubscribe(sub_);
  if (joined_) ctx_.pacers.Leave(stream_, pane_, this);
  joined_ = false;
  ctx_.registry.ViewersChanged(stream_);
}

// Queues m or, when the viewer fell too far behind for it, resynchronises
// it; false when the viewer is being closed instead.
bool Viewer::queue(const Message& m) {
  if (session_->Queue(m, kViewerQueueBytes)) return true;
  if (session_->WriteAge() > kStalledViewer) {
    session_->Abort();
    return false;
  }
  resync();
  // Output is in that screen already; anything else still goes out after it.
  if (!m.output) session_->Queue(m, kViewerQueueBytes);
  return true;
}

// The viewer fell behind: what waits unsent is replaced by the current
// screen, which already includes every byte dropped.
void Viewer::resync() {
  session_->DropUnsent();
  for (const auto& m : ctx_.registry.DrawScreen(stream_, pane_))
    if (!session_->Queue(m, kViewerQueueBytes)) break;
}

bool Viewer::Output(const Message& m, bool hold) {
  // Writes wait for the publisher's next read only while a joined frame's
  // worth has not piled up.
  constexpr size_t kMaxHeldBytes = 256 << 10;
  if (!queue(m)) return false;
  if (hold && session_->QueuedBytes() < kMaxHeldBytes) return true;
  session_->Flush();
  return false;
}

void Viewer::Send(const Message& m) {
  if (queue(m)) session_->Flush();
}

void Viewer::Screen(const std::vector<Message>& screen) {
  session_->DropUnsentOutput();
  size_t bytes = 0;
  for (const auto& m : screen) bytes += m.data->size();
  if (session_->QueuedBytes() + bytes <= kViewerQueueBytes) {
    for (const auto& m : screen) session_->Queue(m, kViewerQueueBytes);
  } else if (session_->WriteAge() > kStalledViewer) {
    return session_->Abort();
  } else {
    resync();
  }
  session_->Flush();
}

void Viewer::refuse(std::string_view why, std::chrono::seconds retry_after) {
  json j = {{"type", "pin"}, {"ok", false}, {"error", std::string(why)}};
  if (retry_after.count() > 0) j["retryAfter"] = retry_after.count();
  Send(TextMessage(jsonutil::Compact(j)));
}

// A join-code check ({"type":"pin","proof"}) or a keyboard message (type
// "input" or "special-key", with "proof"). The proof is checked here, on
// every message: the relay gets only what passed, in a form of our own making
// with the PIN's hash it checks in turn.
void Viewer::message(const std::string& data, bool text) {
  if (!text || data.size() > kMaxViewerFrame) return;
  auto j = jsonutil::Parse(data);
  if (!j || !j->is_object()) return;
  const std::string type = jsonutil::String(*j, "type");
  if (type != "pin" && type != "input" && type != "special-key") return;
  const Stream* s = ctx_.registry.Find(stream_);
  // A stream without a join key (made by a relay alone, or from before keys)
  // takes no keyboard input, and an ended one none either.
  if (!s || !s->row.live || s->row.join_key.empty()) return refuse("this broadcast takes no typing");
  const auto now = std::chrono::steady_clock::now();
  const std::string& address = session_->Peer().Address();
  if (auto wait = ctx_.guesses.Check(address, now); wait.count() > 0)
    return refuse("too many wrong join codes: try again in " + std::to_string(wait.count()) + " s", wait);
  if (!ProofMatches(s->row.join_key, nonce_, jsonutil::String(*j, "proof"))) {
    const WrongCode verdict = ctx_.guesses.Wrong(session_->Peer().Id(), address, stream_, now);
    refuse("wrong join code", verdict.lockout);
    if (verdict.alert_owner) ctx_.registry.JoinCodeAlert(stream_, kStreamAlertGuesses + 1);
    if (verdict.close) session_->Close(CloseCode::kPolicy, "too many wrong join codes");
    return;
  }
  if (type == "pin") return Send(TextMessage(R"({"ok":true,"type":"pin"})"));
  json keys = {{"type", type}};
  if (type == "input") {
    std::string data = jsonutil::String(*j, "data");
    // The relay would drop it: no page of ours sends it.
    if (data.size() > protocol::kMaxKeyboardTextBytes) return;
    keys["data"] = std::move(data);
  } else {
    keys["key"] = jsonutil::String(*j, "key");
  }
  const std::string named = jsonutil::String(*j, "paneId");
  keys["paneId"] = named;
  keys["pinHash"] = s->row.pin_hash;
  std::string target = named.empty() ? pane_ : named;
  // Any pane's relay types into the window the message names, so a message
  // that names its pane may go through the main pane's relay when its own
  // relay is not connected.
  if (!named.empty() && (!util::ValidStreamID(named) || ctx_.hub.Count(KeysTopic(stream_, target)) == 0))
    target = kMainPane;
  ctx_.hub.Publish(KeysTopic(stream_, target), TextMessage(jsonutil::Compact(keys)));
}

}  // namespace orvane::serve
