// The chat rooms, one per stream, and the connections of their members. A
// connection enters a room with its first frame: a watch to read it, or a
// join to read it and write under a name (a reader may join later on the
// same connection). The room keeps the last lines for those who enter later,
// and the store keeps them all. The orchestrator's own chat connection joins
// the "default" room, which hears every stream's lines and viewer counts.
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

// Where a chat connection stands: in no room yet, reading one, or a member
// who may write to it.
enum class ChatRole { kOutside, kReader, kMember };

// What a chat connection's frame asks for. Outside a room, only a watch or a
// join with a valid stream id is taken (a bad one earns an error message, not
// the door); a reader may send a join (with a name) or a line (refused: it
// has no name); a member only lines.
struct ChatRequest {
  enum Kind { kNone, kBadJoin, kWatch, kJoin, kLine } kind = kNone;
  std::string stream;    // kWatch, kJoin (as the frame names it: a reader's join is checked against its room)
  std::string username;  // kJoin: at most kMaxUsernameBytes
  std::string text;      // kLine
};
ChatRequest ReadChatFrame(std::string_view data, ChatRole role);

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
