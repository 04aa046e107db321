/*
 * Turns a chat connection's JSON frames into watching, joining and talking in rooms, one per
 * stream plus a default room that also hears the lines said in the others. ReadChatFrame reads a
 * frame according to the sender's role and Member::frame acts on it; an accepted line passes
 * through Chat::Line into the room's recent lines, the store if there is one, and out through the
 * hub. Chat::Welcome replays those recent lines to a newcomer. A role only moves forward: from
 * outside to reader or member, and from reader to member.
 */
#include "internal/serve/chat.h"

#include <algorithm>
#include <chrono>

#include "internal/serve/limits.h"
#include "internal/util/util.h"
#include "jsonutil/jsonutil.h"
#include "termstyle/termstyle.h"

namespace orvane::serve {
namespace {

using jsonutil::json;

// The default room receives lines from other rooms too, so streamId is what tells its readers
// where a line was said.
Message lineMessage(const std::string& stream, const ChatRow& line) {
  return TextMessage(jsonutil::Compact(json{{"type", "chat"},
                                            {"username", line.username},
                                            {"text", line.text},
                                            {"streamId", stream},
                                            {"timestamp", line.timestamp}}));
}

Message errorMessage(std::string_view text) {
  return TextMessage(jsonutil::Compact(json{{"type", "error"}, {"message", std::string(text)}}));
}

}  // namespace

ChatRequest ReadChatFrame(std::string_view data, ChatRole role) {
  auto j = jsonutil::Parse(data);
  // A frame that does not parse gets an empty type, which matches neither chat, watch nor join, so
  // j is dereferenced only when it holds a value.
  const std::string type = j ? jsonutil::String(*j, "type") : "";
  const bool entering = role == ChatRole::kOutside;
  if (type == "chat" && !entering) return {.kind = ChatRequest::kLine, .text = jsonutil::String(*j, "text")};
  const bool watch = type == "watch" && entering;
  // Only a watch from outside, or a join from outside or from a reader, gets past this check.
  // Other frames earn an error outside but are ignored once in a room, so a member's second join
  // changes nothing.
  if (!watch && !(type == "join" && role != ChatRole::kMember))
    return {.kind = entering ? ChatRequest::kBadJoin : ChatRequest::kNone};
  std::string stream = jsonutil::String(*j, "streamId");
  if (!util::ValidStreamID(stream)) return {.kind = ChatRequest::kBadJoin};
  if (watch) return {.kind = ChatRequest::kWatch, .stream = std::move(stream)};
  return {.kind = ChatRequest::kJoin,
          .stream = std::move(stream),
          .username = termstyle::CutBytes(jsonutil::String(*j, "username"), kMaxUsernameBytes)};
}

// Rows must come oldest first, because the surplus is dropped from the front. No rows means no
// room entry is created.
void Chat::Load(const std::string& stream, std::vector<ChatRow> lines) {
  if (lines.empty()) return;
  auto& room = rooms_[stream];
  for (auto& l : lines) room.push_back(std::move(l));
  while (room.size() > kChatHistory) room.pop_front();
}

std::vector<Message> Chat::Welcome(const std::string& stream) const {
  std::vector<Message> out;
  if (auto it = rooms_.find(stream); it != rooms_.end())
    for (const auto& line : it->second) out.push_back(lineMessage(stream, line));
  if (stream == kDefaultRoom) {
    for (const auto& [id, s] : registry_.All())
      if (s.row.live) out.push_back(TextMessage(Registry::ViewersText(registry_.Viewers(id), &id)));
  } else {
    out.push_back(TextMessage(Registry::ViewersText(registry_.Viewers(stream), &stream)));
  }
  return out;
}

errors::Status Chat::Line(const std::string& stream, std::string_view username, std::string_view text) {
  if (text.empty()) return errors::Fail("empty chat line", errors::Kind::kInvalid);
  if (text.size() > kMaxChatTextBytes)
    return errors::Fail("chat line longer than " + std::to_string(kMaxChatTextBytes) + " bytes",
                        errors::Kind::kInvalid);
  // Cut on a character boundary: a split one would reach the room as U+FFFD.
  ChatRow row{.username = termstyle::CutBytes(username, kMaxUsernameBytes),
              .text = std::string(text),
              .timestamp = NowMillis()};
  if (row.username.empty()) row.username = "viewer";
  auto& room = rooms_[stream];
  room.push_back(row);
  while (room.size() > kChatHistory) room.pop_front();
  if (store_) store_->AddChat(stream, row);
  Message m = lineMessage(stream, row);
  hub_.Publish(ChatTopic(stream), m);
  // The default room gets other rooms' lines live only; its kept history holds just what was said
  // in it. The check keeps its own lines from going out twice.
  if (stream != kDefaultRoom) hub_.Publish(ChatTopic(kDefaultRoom), m);
  return {};
}

namespace {

struct Member {
  Context& ctx;
  std::shared_ptr<WsSession> session;
  ChatRole role = ChatRole::kOutside;
  std::string stream;  // empty until it entered a room
  std::string username;
  SubscriptionID sub = 0;
  // The pace of its lines: a bucket of kChatBurst lines, refilled one per
  // kChatLineEvery.
  double tokens = kChatBurst;
  std::chrono::steady_clock::time_point filled = std::chrono::steady_clock::now();
  int refused = 0;  // lines refused in a row

  // Time since the last call is credited as fractions of a line, even when the answer is no. With
  // 0.4 tokens and half of kChatLineEvery gone by, the bucket holds 0.9 and refuses; a tenth of
  // the interval later it reaches 1 and the line passes.
  bool mayTalk() {
    const auto now = std::chrono::steady_clock::now();
    tokens = std::min<double>(kChatBurst, tokens + std::chrono::duration<double>(now - filled) / kChatLineEvery);
    filled = now;
    if (tokens < 1) return false;
    tokens -= 1;
    return true;
  }

  void send(const Message& m) {
    // A member that cannot keep up with its room is closed.
    if (!session->Send(m, kChatQueueBytes)) session->Abort();
  }

  // A line refused; one that keeps on after kChatRefusalsBeforeClose in a
  // row is closed.
  void refuse(std::string_view why) {
    if (++refused >= kChatRefusalsBeforeClose) return session->Close(CloseCode::kPolicy, "too many chat lines");
    send(errorMessage(why));
  }

  // Into the room: its lines and counts from now on, and the recent ones
  // first.
  void enter(std::string room) {
    stream = std::move(room);
    std::weak_ptr<WsSession> weak = session;
    // The subscription holds the session weakly, so it does not keep a closed connection alive.
    // Only one subscription is remembered in sub, so enter must run once per member; the role
    // checks in frame see to that.
    sub = ctx.hub.Subscribe(ChatTopic(stream), [weak](const Message& m) {
      if (auto s = weak.lock())
        if (!s->Send(m, kChatQueueBytes)) s->Abort();
    });
    for (const auto& m : ctx.chat.Welcome(stream)) send(m);
  }

  void frame(const std::string& data) {
    ChatRequest req = ReadChatFrame(data, role);
    switch (req.kind) {
      case ChatRequest::kNone:
        return;
      case ChatRequest::kBadJoin:
        if (role == ChatRole::kReader) return send(errorMessage("a join names the stream watched"));
        return send(errorMessage("the first message must be a watch or a join with a valid streamId"));
      case ChatRequest::kWatch:
      case ChatRequest::kJoin:
        if (role == ChatRole::kReader) {
          // A reader who gives a name: the same room, now to write in.
          if (req.stream != stream) return send(errorMessage("a join names the stream watched"));
        } else {
          // Rooms are the streams': none opens for a name nobody broadcasts.
          if (req.stream != kDefaultRoom && !ctx.registry.Find(req.stream))
            return send(errorMessage("unknown stream"));
          enter(std::move(req.stream));
        }
        // Reached only on success, so a refused attempt leaves the role as it was and the peer may
        // try again. A watch carries no username; a reader's later join fills it in without a
        // second welcome.
        role = req.kind == ChatRequest::kJoin ? ChatRole::kMember : ChatRole::kReader;
        username = std::move(req.username);
        return;
      case ChatRequest::kLine:
        if (role != ChatRole::kMember) return refuse("join the chat with a name to write");
        if (!mayTalk()) return refuse("too many chat lines: one a second");
        // Reset before the line is checked: an empty or overlong one costs a token and earns an
        // error, but does not count towards closing.
        refused = 0;
        if (auto st = ctx.chat.Line(stream, username, req.text); !st) send(errorMessage(st.error().message));
        return;
    }
  }
};

}  // namespace

void StartChatMember(Context& ctx, std::shared_ptr<WsSession> session) {
  auto m = std::make_shared<Member>(Member{ctx, session});
  session->Accept({
                                      .opened = nullptr,
                                      .message = [m](std::string data, bool) { m->frame(data); },
                                      .closed = [m] { m->ctx.hub.Unsubscribe(m->sub); },
                                  });
}

}  // namespace orvane::serve
