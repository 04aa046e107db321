// A chat member's frames as the server reads them, and what the room gets.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "internal/serve/chat.h"
#include "internal/serve/limits.h"
#include "jsonutil/jsonutil.h"

namespace orvane::serve {
namespace {

TEST(ReadChatFrame, Table) {
  using enum ChatRole;
  struct Case {
    const char* name;
    std::string frame;
    ChatRole role;
    ChatRequest::Kind kind;
    std::string stream, username, text;
  };
  const std::vector<Case> cases = {
      {"join", R"({"type":"join","streamId":"s1","username":"ann"})", kOutside, ChatRequest::kJoin, "s1", "ann", ""},
      {"join without name", R"({"type":"join","streamId":"s1"})", kOutside, ChatRequest::kJoin, "s1", "", ""},
      {"watch", R"({"type":"watch","streamId":"s1","username":"ann"})", kOutside, ChatRequest::kWatch, "s1", "", ""},
      {"join with a path for a stream", R"({"type":"join","streamId":"../s1"})", kOutside, ChatRequest::kBadJoin},
      {"watch with a path for a stream", R"({"type":"watch","streamId":"../s1"})", kOutside, ChatRequest::kBadJoin},
      {"a line before entering", R"({"type":"chat","text":"hi"})", kOutside, ChatRequest::kBadJoin},
      {"no JSON before entering", "hello", kOutside, ChatRequest::kBadJoin},
      {"JSON that is not an object", R"(["join","s1"])", kOutside, ChatRequest::kBadJoin},
      {"a reader's join", R"({"type":"join","streamId":"s1","username":"bo"})", kReader, ChatRequest::kJoin, "s1", "bo", ""},
      {"a reader's bad join", R"({"type":"join","streamId":"s 1","username":"bo"})", kReader, ChatRequest::kBadJoin},
      {"a reader's second watch", R"({"type":"watch","streamId":"s2"})", kReader, ChatRequest::kNone},
      {"a reader's line (refused by the room)", R"({"type":"chat","text":"hi"})", kReader, ChatRequest::kLine, "", "", "hi"},
      {"a line", R"({"type":"chat","text":"hi"})", kMember, ChatRequest::kLine, "", "", "hi"},
      {"a second join", R"({"type":"join","streamId":"s2"})", kMember, ChatRequest::kNone},
      {"a watch after the join", R"({"type":"watch","streamId":"s2"})", kMember, ChatRequest::kNone},
      {"no JSON after the join", "{", kMember, ChatRequest::kNone},
      {"a text of another type", R"({"type":"chat","text":5})", kMember, ChatRequest::kLine, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChatRequest r = ReadChatFrame(c.frame, c.role);
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.stream, c.stream);
    EXPECT_EQ(r.username, c.username);
    EXPECT_EQ(r.text, c.text);
  }
}

// A long name is cut on a character boundary: cut inside one, the room saw
// U+FFFD instead of the name's last letter (found by the chat fuzz target).
TEST(ReadChatFrame, LongNameIsCutBetweenCharacters) {
  std::string euros;
  for (int i = 0; i < 30; ++i) euros += "\u20ac";  // 3 bytes each
  ChatRequest join = ReadChatFrame(R"({"type":"join","streamId":"s1","username":")" + euros + "\"}", ChatRole::kOutside);
  ASSERT_EQ(join.kind, ChatRequest::kJoin);
  EXPECT_EQ(join.username, euros.substr(0, 63));

  boost::asio::io_context ioc;
  auto hub = NewLocalHub();
  Registry registry(ioc, *hub, nullptr);
  Chat chat(*hub, nullptr, registry);
  std::vector<std::string> seen;
  hub->Subscribe(ChatTopic("s1"), [&](const Message& m) { seen.push_back(*m.data); });
  ASSERT_TRUE(chat.Line("s1", euros, "hello"));
  ASSERT_EQ(seen.size(), 1u);
  auto j = jsonutil::Parse(seen[0]);
  ASSERT_TRUE(j);
  EXPECT_EQ(jsonutil::String(*j, "username"), euros.substr(0, 63));
  EXPECT_EQ(jsonutil::String(*j, "text"), "hello");
}

}  // namespace
}  // namespace orvane::serve
