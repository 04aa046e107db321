/*
 * Pins the exact JSON text that session, chat, pane and image records encode to, and the rules for
 * reading it back. Most record tests build a struct, compare its encoding byte for byte, then
 * decode text and check the fields or encode again. Key order, omitted keys and written zeros are
 * therefore all part of the contract. The later tests cover one-line event strings and dispatch
 * over a variant of message types. No state is shared, so the tests can run in any order.
 */
#include "internal/types/records.h"

#include <gtest/gtest.h>

#include "internal/types/events.h"
#include "internal/types/messages.h"

namespace orvane::types {
namespace {

TEST(Records, SessionFileFullAndOmitted) {
  SessionFile full{.StreamID = "abc12345",
                   .ServerHost = "localhost:3000",
                   .Workspace = "/w",
                   .Owner = "acme",
                   .Project = "widgets",
                   .StartedAt = 1700000000,
                   .PID = 42,
                   .ClaudeSessionID = "c1",
                   .Panes = {{"main", "c1"}, {"pane2", ""}}};
  EXPECT_EQ(Encode(full),
            R"({"streamId":"abc12345","serverHost":"localhost:3000","workspace":"/w","owner":"acme",)"
            R"("project":"widgets","startedAt":1700000000,"pid":42,"claudeSessionId":"c1",)"
            R"("panes":[{"paneId":"main","claudeSessionId":"c1"},{"paneId":"pane2","claudeSessionId":""}]})");
  // Owner, the Claude session ID and the pane list vanish when empty, while the host, workspace,
  // start time and PID stay as "" or 0. Inside a pane entry the rule differs: pane2 above keeps
  // its empty claudeSessionId.
  SessionFile bare{.StreamID = "s", .Project = "p"};
  EXPECT_EQ(Encode(bare),
            R"({"streamId":"s","serverHost":"","workspace":"","project":"p","startedAt":0,"pid":0})");
  EXPECT_EQ(jsonutil::Indented(ToJson(bare)),
            "{\n  \"streamId\": \"s\",\n  \"serverHost\": \"\",\n  \"workspace\": \"\",\n"
            "  \"project\": \"p\",\n  \"startedAt\": 0,\n  \"pid\": 0\n}");

  // Comparing encodings is enough here, because the full text was pinned above and a field lost in
  // decoding would change it.
  auto back = Decode<SessionFile>(Encode(full));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(Encode(*back), Encode(full));
}

TEST(Records, SessionFileDecodeIsLenientAboutKeysStrictAboutTypes) {
  // An unknown key is skipped, and a null or missing key leaves the field at its default, even
  // inside a pane entry.
  auto sf = Decode<SessionFile>(R"({"pid":7,"extra":{"x":1},"workspace":null,"panes":[{"paneId":"main"}]})");
  ASSERT_TRUE(sf) << sf.error().message;
  EXPECT_EQ(sf->PID, 7);
  EXPECT_EQ(sf->StreamID, "");
  EXPECT_EQ(sf->Workspace, "");
  ASSERT_EQ(sf->Panes.size(), 1u);
  EXPECT_EQ(sf->Panes[0].PaneId, "main");

  // One bad value fails the whole decode, even when nested in a pane. The last entry is 2^64-1,
  // beyond the signed 64-bit maximum, so it has to be refused rather than wrap to a negative PID.
  const char* bad[] = {
      R"({"pid":"7"})", R"({"pid":1.5})", R"({"streamId":3})", R"({"panes":{}})",
      R"({"panes":[{"paneId":1}]})", R"([1,2])", R"("text")", R"({"pid":1)",
      R"({"pid":18446744073709551615})",
  };
  for (const char* text : bad) EXPECT_FALSE(Decode<SessionFile>(text)) << text;
  auto err = Decode<SessionFile>(R"({"pid":"7"})");
  EXPECT_EQ(err.error().message, "cannot decode session file: field pid: expected an integer");
}

// An omitted key means empty or zero, so a reader can't tell a count of 0 from no count. The test
// is against zero, not for positive values: -1 is still written.
TEST(Records, ChatMsgOmitsEmptyExceptType) {
  struct Case {
    ChatMsg msg;
    const char* want;
  } cases[] = {
      {{}, R"({"type":""})"},
      {{.Type = "join", .Username = "Broadcaster", .StreamID = "abc"},
       R"({"type":"join","username":"Broadcaster","streamId":"abc"})"},
      {{.Type = "viewers", .Count = 3}, R"({"type":"viewers","count":3})"},
      {{.Type = "chat", .Username = "u", .Text = "hi \"there\"", .StreamID = "s", .Timestamp = 5, .Count = -1},
       R"({"type":"chat","username":"u","text":"hi \"there\"","streamId":"s","timestamp":5,"count":-1})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Encode(c.msg), c.want);
    auto back = Decode<ChatMsg>(c.want);
    ASSERT_TRUE(back);
    EXPECT_EQ(Encode(*back), c.want);
  }
}

// These records keep every key even at default values. The initializers are positional, so
// reordering the struct members would change what these lines set.
TEST(Records, AlwaysWrittenRecords) {
  EXPECT_EQ(Encode(PaneStatus{"main", "Main", true}), R"({"paneId":"main","name":"Main","active":true})");
  EXPECT_EQ(Encode(PaneStatus{}), R"({"paneId":"","name":"","active":false})");
  EXPECT_EQ(Encode(PendingImage{"0a1b2c3d", "data:image/png;base64,AAAA", "cap", 9}),
            R"({"imageId":"0a1b2c3d","imageData":"data:image/png;base64,AAAA","caption":"cap","timestamp":9})");
  EXPECT_EQ(Encode(PendingImage{}), R"({"imageId":"","imageData":"","caption":"","timestamp":0})");
}

TEST(Records, PaneListNullWhenNeverFilled) {
  // The optional keeps two states apart: disengaged encodes as null, while an engaged empty
  // vector, as made by emplace(), encodes as [].
  std::optional<std::vector<PaneStatus>> panes;
  EXPECT_EQ(jsonutil::Compact(ToJson(panes)), "null");
  panes.emplace();
  EXPECT_EQ(jsonutil::Compact(ToJson(panes)), "[]");
  panes->push_back({"main", "Main", true});
  panes->push_back({"pane2", "Pane 2", true});
  EXPECT_EQ(jsonutil::Compact(ToJson(panes)),
            R"([{"paneId":"main","name":"Main","active":true},{"paneId":"pane2","name":"Pane 2","active":true}])");

  auto none = Decode<std::optional<std::vector<PaneStatus>>>("null");
  ASSERT_TRUE(none);
  // There are two layers to check: the outer result says whether decoding worked, the inner
  // optional whether a list was present. Null is thus a success holding no list, whereas an object
  // in place of the list is an error.
  EXPECT_FALSE(*none);
  auto empty = Decode<std::optional<std::vector<PaneStatus>>>("[]");
  ASSERT_TRUE(empty);
  ASSERT_TRUE(*empty);
  EXPECT_TRUE((*empty)->empty());
  auto two = Decode<std::optional<std::vector<PaneStatus>>>(jsonutil::Compact(ToJson(panes)));
  ASSERT_TRUE(two && *two);
  EXPECT_EQ((**two)[1].Name, "Pane 2");
  EXPECT_FALSE(Decode<std::optional<std::vector<PaneStatus>>>(R"({"paneId":"x"})"));
}

TEST(Records, DecodeFromSortedJsonToo) {
  auto j = jsonutil::Parse(R"({"type":"viewers","count":12})");
  ASSERT_TRUE(j);
  // FromJson fills an existing object from an already parsed value, the route for callers that
  // don't start from text.
  ChatMsg m;
  ASSERT_TRUE(FromJson(*j, m));
  EXPECT_EQ(m.Type, "viewers");
  EXPECT_EQ(m.Count, 12);
}

TEST(EventLines, ExactKeysAndEscaping) {
  EXPECT_EQ(PhaseEvent("starting"), R"({"type":"phase","phase":"starting"})");
  EXPECT_EQ(PhaseEvent("live", "abc12345"), R"({"type":"phase","phase":"live","streamId":"abc12345"})");
  EXPECT_EQ(PaneAddedEvent("pane2", "Pane 2"), R"({"type":"pane_added","paneId":"pane2","name":"Pane 2"})");
  // This string holds a real newline and tab; the raw literal below expects them as two-character
  // escapes. That keeps an event on a single line, and parsing it restores the original
  // characters.
  std::string msg = "failed: \"quoted\" \\ back\nline\ttab";
  std::string line = ErrorEvent(msg);
  EXPECT_EQ(line, R"({"type":"error","message":"failed: \"quoted\" \\ back\nline\ttab"})");
  EXPECT_EQ(line.find('\n'), std::string::npos);
  auto parsed = jsonutil::Parse(line);
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed)["message"], msg);
}

TEST(Messages, ClosedSetVisits) {
  std::vector<OrchestratorMsg> msgs = {
      StartStreamRequestMsg{.ShareProjectInfo = true},
      FKeyActionMsg{"f2"},
      PaneClosedMsg{"pane2"},
      UptimeTickMsg{},
  };
  std::vector<std::string> seen;
  for (const auto& m : msgs) {
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          // The decay strips const and the reference, without which no is_same_v test would match.
          // The branches must be if constexpr, since v.Key and the other members don't exist on
          // every alternative. UptimeTickMsg falls through to "other", as would a newly added
          // type, without a compile error.
          if constexpr (std::is_same_v<T, FKeyActionMsg>) seen.push_back("fkey " + v.Key);
          else if constexpr (std::is_same_v<T, PaneClosedMsg>) seen.push_back("closed " + v.PaneId);
          else if constexpr (std::is_same_v<T, StartStreamRequestMsg>) seen.push_back(v.ShareProjectInfo ? "start+" : "start");
          else seen.push_back("other");
        },
        m);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"start+", "fkey f2", "closed pane2", "other"}));
}

}  // namespace
}  // namespace orvane::types
