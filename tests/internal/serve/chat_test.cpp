// A chat member's frames as the server reads them, and what the room gets.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "internal/serve/chat.h"
#include "internal/serve/limits.h"
#include "jsonutil/jsonutil.h"

namespace orvane::serve {
namespace {

TEST(ReadChatFrame, Table) {
  struct Case {
    const char* name;
    std::string frame;
    bool joined;
    ChatRequest::Kind kind;
    std::string stream, username, text;
  };
  const std::vector<Case> cases = {
      {"join", R"({"type":"join","streamId":"s1","username":"ann"})", false, ChatRequest::kJoin, "s1", "ann", ""},
      {"join without name", R"({"type":"join","streamId":"s1"})", false, ChatRequest::kJoin, "s1", "", ""},
      {"join with a path for a stream", R"({"type":"join","streamId":"../s1"})", false, ChatRequest::kBadJoin},
      {"a line before the join", R"({"type":"chat","text":"hi"})", false, ChatRequest::kBadJoin},
      {"no JSON before the join", "hello", false, ChatRequest::kBadJoin},
      {"a line", R"({"type":"chat","text":"hi"})", true, ChatRequest::kLine, "", "", "hi"},
      {"a second join", R"({"type":"join","streamId":"s2"})", true, ChatRequest::kNone},
      {"no JSON after the join", "{", true, ChatRequest::kNone},
      {"a text of another type", R"({"type":"chat","text":5})", true, ChatRequest::kLine, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChatRequest r = ReadChatFrame(c.frame, c.joined);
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
  ChatRequest join = ReadChatFrame(R"({"type":"join","streamId":"s1","username":")" + euros + "\"}", false);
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
