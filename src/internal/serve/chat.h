// The chat rooms, one per stream, and the connections of their members. A
// member joins with its first frame and then sends lines; the room keeps the
// last lines for those who join later, and the store keeps them all. The
// orchestrator's own chat connection joins the "default" room, which hears
// every stream's lines and viewer counts.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "internal/serve/context.h"
#include "internal/serve/hub.h"
#include "internal/serve/registry.h"
#include "internal/serve/store.h"
#include "internal/serve/ws_session.h"

namespace orvane::serve {

// What a chat member's frame asks for. Before it joined, only a join with a
// valid stream id is taken (a bad one earns an error message, not the door);
// after, only "chat" lines.
struct ChatRequest {
  enum Kind { kNone, kBadJoin, kJoin, kLine } kind = kNone;
  std::string stream;    // kJoin
  std::string username;  // kJoin: at most kMaxUsernameBytes
  std::string text;      // kLine
};
ChatRequest ReadChatFrame(std::string_view data, bool joined);

class Chat {
 public:
  Chat(Hub& hub, Store* store, const Registry& registry) : hub_(hub), store_(store), registry_(registry) {}

  // The last lines of each room, from the store (before serving).
  void Load(const std::string& stream, std::vector<ChatRow> lines);
  // What a member who joins the room gets first: its recent lines and viewer
  // counts.
  std::vector<Message> Welcome(const std::string& stream) const;
  errors::Status Line(const std::string& stream, std::string_view username, std::string_view text);
  // The stream left memory: its room's lines stay in the store only.
  void Drop(const std::string& stream) { rooms_.erase(stream); }

 private:
  Hub& hub_;
  Store* store_;  // may be null (nothing kept)
  const Registry& registry_;
  std::map<std::string, std::deque<ChatRow>> rooms_;
};

// A chat member's connection, from its handshake to its end.
void StartChatMember(Context& ctx, std::shared_ptr<WsSession> session);

}  // namespace orvane::serve
