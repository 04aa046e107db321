// The records both sides exchange: each survives its encoding, a hostile or
// broken server's answer is refused with its reason, and the real
// `orvane serve` reads what the client sends and answers what it reads.
#include <gtest/gtest.h>

#include "../serve/serve_process.h"
#include "internal/protocol/protocol.h"
#include "internal/protocol/records.h"
#include "jsonutil/jsonutil.h"
#include "support/sandbox.h"

namespace orvane::protocol {
namespace {

using jsonutil::ordered_json;

// Sets only the status and the body, so both answer readers can be driven through a table of
// replies without a network. The body is taken by value and moved in, which leaves the caller's
// table row intact for its trace.
httpc::Response answer(long status, std::string body) {
  httpc::Response r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

TEST(Records, RoundTrip) {
  // The two events fill different fields: the start carries a user object, the end carries the
  // message, conclusion, git and job fields. A field left empty in one is exercised by the other.
  const SessionEvent start{.Event = kStartEvent, .StreamID = "s1", .User = ordered_json{{"sub", "u"}, {"a", 1}}};
  const SessionEvent end{.Event = kEndEvent, .StreamID = "s1", .Message = "m", .Conclusion = "c",
                         .GitCommit = "1a", .GitBranch = "b", .JobID = "j"};
  for (const SessionEvent& e : {start, end}) {
    auto back = jsonutil::Decode<SessionEvent>(jsonutil::Encode(e));
    ASSERT_TRUE(back) << back.error().message;
    // Equal encodings alone would not notice a field that encoding itself drops, since it would be
    // missing on both sides. The direct checks of User and JobID below cover that for one field of
    // each event.
    EXPECT_EQ(jsonutil::Encode(*back), jsonutil::Encode(e));
    EXPECT_EQ(back->User, e.User);
    EXPECT_EQ(back->JobID, e.JobID);
  }
  // Unset fields are left out of the encoding altogether, not written as null or as empty strings.
  EXPECT_EQ(jsonutil::Encode(SessionEvent{.Event = kPinEvent, .StreamID = "s1"}), R"({"event":"pin","streamId":"s1"})");

  // The timestamp is in milliseconds and far above the 32-bit limit of 4294967295, so a narrower
  // integer anywhere on the way would change it.
  const URLDetected link{.Context = "claude-login", .StreamID = "s1", .Timestamp = 1700000000123, .URL = "https://x"};
  EXPECT_EQ(jsonutil::Encode(link),
            R"({"context":"claude-login","streamId":"s1","subtype":"url_detected","timestamp":1700000000123,)"
            R"("type":"metadata","url":"https://x"})");
  auto linkBack = jsonutil::Decode<URLDetected>(jsonutil::Encode(link));
  ASSERT_TRUE(linkBack);
  EXPECT_EQ(linkBack->Timestamp, link.Timestamp);
  EXPECT_EQ(linkBack->URL, link.URL);

  // The screen holds a raw escape byte, which JSON does not allow unescaped in a string. It has to
  // be escaped on the way out and come back as the same single byte.
  auto shot = jsonutil::Decode<Snapshot>(jsonutil::Encode(Snapshot{.StreamID = "s1", .Screen = "a\x1b[1mb"}));
  ASSERT_TRUE(shot);
  EXPECT_EQ(shot->Screen, "a\x1b[1mb");

  // Lines is optional, so its presence is asserted before it is dereferenced. The entry "{}" has
  // to stay a string and not be parsed into an object.
  auto lines = jsonutil::Decode<SyncLines>(R"({"streamId":"s1","lines":["{}","x"]})");
  ASSERT_TRUE(lines);
  ASSERT_TRUE(lines->Lines);
  EXPECT_EQ(*lines->Lines, (std::vector<std::string>{"{}", "x"}));
}

// What a hostile peer may put in a body the server decodes: each is refused.
TEST(Records, WrongTypesAreRefused) {
  // In turn: a number as the event, an object as the message, a list as the stream id, and a body
  // that is a list instead of an object.
  const char* bad[] = {
      R"({"event":5,"streamId":"s1"})",
      R"({"event":"end","streamId":"s1","message":{"x":1}})",
      R"({"event":"end","streamId":["s1"]})",
      R"(["event"])",
  };
  for (const char* b : bad) EXPECT_FALSE(jsonutil::Decode<SessionEvent>(b)) << b;
  // First a list with a wrong element, then a string where the list belongs.
  EXPECT_FALSE(jsonutil::Decode<SyncLines>(R"({"streamId":"s1","lines":[1]})"));
  EXPECT_FALSE(jsonutil::Decode<SyncLines>(R"({"streamId":"s1","lines":"x"})"));
  EXPECT_FALSE(jsonutil::Decode<Snapshot>(R"({"streamId":"s1","snapshot":7})"));
  EXPECT_FALSE(jsonutil::Decode<URLDetected>(R"({"timestamp":-1})"));
  // This value still fits a signed 64-bit integer, so it is refused by a limit on the range and
  // not because the number overflows.
  EXPECT_FALSE(jsonutil::Decode<URLDetected>(R"({"timestamp":99999999999999999})"));
}

// The pin event's answer is all or nothing: anything but the whole answer is
// an error naming what is wrong.
TEST(ReadPinAnswer, HostileAnswers) {
  // The one complete answer. The status rows reuse it unchanged, so only the status can decide
  // them: 201 passes and 302 does not. The oversized row appends spaces, which keep it valid JSON,
  // so only its length can be refused.
  const std::string good = R"({"ok":true,"streamId":"s1","pin":"042917","env":{"ORVANE_KEYBOARD_PIN":"042917"}})";
  struct Case {
    long status;
    std::string body;
    // The first failing check names the error. The row with 32768 digits also has no env, yet it
    // expects the complaint about the code, because the code is checked before env.
    std::string want;  // the code, or the error
  } cases[] = {
      {200, good, "042917"},
      {201, good, "042917"},
      {302, good, "server answered 302"},
      {500, good, "server answered 500"},
      {200, good + std::string(kMaxAnswerBytes, ' '), "answer too large"},
      {200, "null", "answer is not a JSON object"},
      {200, R"({"ok":1,"streamId":"s1","pin":"042917","env":{"ORVANE_KEYBOARD_PIN":"042917"}})", "answer is not ok"},
      {200, R"({"ok":true,"streamId":null,"pin":"042917","env":{"ORVANE_KEYBOARD_PIN":"042917"}})",
       "answer is not for this stream"},
      {200, R"({"ok":true,"streamId":"s1","pin":["042917"],"env":{"ORVANE_KEYBOARD_PIN":"042917"}})",
       "code is not six digits"},
      {200, R"({"ok":true,"streamId":"s1","pin":")" + std::string(1 << 15, '1') + R"("})", "code is not six digits"},
      {200, R"({"ok":true,"streamId":"s1","pin":"042917","env":{"ORVANE_KEYBOARD_PIN":42917}})",
       "env does not carry the code"},
      {200, R"({"ok":true,"streamId":"s1","pin":"042917","env":null})", "env does not carry the code"},
  };
  for (const auto& c : cases) {
    // Some bodies are very long, so the trace shows only their first 80 bytes.
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body.substr(0, 80));
    auto pin = ReadPinAnswer(answer(c.status, c.body), "s1");
    EXPECT_EQ(pin ? *pin : pin.error().message, c.want);
  }
}

// The start's answer gives what is well formed and names what is not; a PIN
// from an answer with anything wrong is not used.
TEST(ReadStartAnswer, HostileAnswers) {
  std::string many = "{";
  // The loop runs up to and including kMaxEnvEntries, which makes exactly one entry too many. The
  // inner parentheses make the right side a std::string first; without them two character pointers
  // would be added, which does not compile.
  for (size_t i = 0; i <= kMaxEnvEntries; ++i) many += (i ? "," : "") + ("\"V" + std::to_string(i) + "\":\"x\"");
  many += "}";
  struct Case {
    const char* name;
    long status;
    std::string body;
    // Empty means the answer is accepted, and then the three columns after it apply.
    std::string error;    // when the answer is refused whole
    // Empty in each row with a problem, even where the sent PIN is well formed. With env
    // {"A":"1","N":5} and pin "1234", A is kept, N is dropped and the PIN is withheld.
    std::string pin;
    // A bad entry costs only itself, but too many entries give none at all instead of the first
    // kMaxEnvEntries.
    size_t env;           // entries given
    // Absent is not malformed: "{}" gives no PIN and no entries, yet reports no problem.
    bool problem;
  } cases[] = {
      {"whole", 201, R"({"pin":"1234","env":{"A":"1","B":"2"}})", "", "1234", 2, false},
      {"no env", 200, R"({"ok":true,"pin":"5678"})", "", "5678", 0, false},
      {"empty", 200, "{}", "", "", 0, false},
      {"refused", 403, R"({"pin":"1234"})", "server answered 403", "", 0, false},
      {"not json", 200, "<html>", "answer is not a JSON object", "", 0, false},
      {"too large", 200, R"({"pin":"1"})" + std::string(kMaxAnswerBytes, ' '), "answer too large", "", 0, false},
      {"pin a number", 200, R"({"pin":1234,"env":{"A":"1"}})", "", "", 1, true},
      {"pin too long", 200, R"({"pin":")" + std::string(kMaxPinBytes + 1, '1') + R"("})", "", "", 0, true},
      {"ok of the wrong type", 200, R"({"ok":"yes","pin":"1234"})", "", "", 0, true},
      {"env a list", 200, R"({"pin":"1234","env":["A"]})", "", "", 0, true},
      {"env value a number", 200, R"({"pin":"1234","env":{"A":"1","N":5}})", "", "", 1, true},
      {"env value huge", 200, R"({"pin":"1","env":{"A":")" + std::string(kMaxEnvValueBytes + 1, 'v') + R"("}})", "",
       "", 0, true},
      {"env name huge", 200, R"({"pin":"1","env":{")" + std::string(kMaxEnvNameBytes + 1, 'N') + R"(":"v"}})", "",
       "", 0, true},
      {"too many entries", 200, R"({"pin":"1","env":)" + many + "}", "", "", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ReadStartAnswer(answer(c.status, c.body));
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.error);
      // A refused answer holds no value, so the checks below must not dereference it.
      continue;
    }
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->Pin, c.pin);
    EXPECT_EQ(got->Env.size(), c.env);
    EXPECT_EQ(!got->Problem.empty(), c.problem) << got->Problem;
  }
}

// The client against the real server: a start gives a code the client
// accepts, a new code likewise, the relay's and the hooks' posts are taken,
// and the end ends the stream.
TEST(Records, TheRealServerReadsAndAnswersThem) {
  testsupport::Sandbox sb;
  // Port 0 lets the system pick a free port, and Host gives the address to use. The sandbox is
  // declared first, so it outlives the server that keeps its data there.
  serve::testing::ServeProcess server({"--listen", "127.0.0.1:0", "--data", sb.Path("data")});
  ASSERT_FALSE(server.Host().empty()) << "orvane serve did not start: " << server.Line();
  const Endpoint to{.host = server.Host(), .token = "tok-owner"};

  auto started = Send(to, Call::kSessionEvent, jsonutil::Encode(SessionEvent{.Event = kStartEvent, .StreamID = "rt1"}));
  // A true result means only that a response arrived. Refusals such as the 400s below pass this
  // kind of check too, so the status is looked at separately.
  ASSERT_TRUE(started) << started.error().message;
  auto start = ReadStartAnswer(*started);
  ASSERT_TRUE(start) << start.error().message;
  EXPECT_EQ(start->Problem, "");
  // ReadStartAnswer also accepts codes of other lengths, such as "1234" in the table above, so the
  // six digits are checked here.
  EXPECT_EQ(start->Pin.size(), 6u);
  // Asserted, not expected, because the next line indexes the first entry.
  ASSERT_EQ(start->Env.size(), 1u);
  EXPECT_EQ(start->Env[0], std::make_pair(std::string(kPinVariable), start->Pin));
  // The same answer read as a pin answer is whole too.
  auto same = ReadPinAnswer(*started, "rt1");
  ASSERT_TRUE(same) << same.error().message;
  EXPECT_EQ(*same, start->Pin);

  auto renewed = Send(to, Call::kSessionEvent, jsonutil::Encode(SessionEvent{.Event = kPinEvent, .StreamID = "rt1"}));
  ASSERT_TRUE(renewed);
  auto pin = ReadPinAnswer(*renewed, "rt1");
  ASSERT_TRUE(pin) << pin.error().message;

  const URLDetected link{.Context = "claude-login", .StreamID = "rt1", .Timestamp = 1700000000000, .URL = "https://x"};
  auto reported = Send(to, Call::kURLReport, jsonutil::Encode(link));
  ASSERT_TRUE(reported);
  EXPECT_TRUE(Succeeded(reported->status)) << reported->body;

  auto shot = Send(to, Call::kSnapshot, jsonutil::Encode(Snapshot{.StreamID = "rt1", .Screen = "hello"}));
  ASSERT_TRUE(shot);
  EXPECT_TRUE(Succeeded(shot->status)) << shot->body;
  // A snapshot of the wrong shape is refused, not stored as nothing.
  auto badShot = Send(to, Call::kSnapshot, R"({"streamId":"rt1","snapshot":["x"]})");
  ASSERT_TRUE(badShot);
  EXPECT_EQ(badShot->status, 400) << badShot->body;

  // One line is a JSON record and the other is plain text. The post has to succeed with both, and
  // the user count has to be 1.
  const SyncLines lines{.StreamID = "rt1", .Lines = std::vector<std::string>{R"({"type":"user"})", "plain"}};
  auto synced = Send(to, Call::kSync, jsonutil::Encode(lines));
  ASSERT_TRUE(synced);
  EXPECT_TRUE(Succeeded(synced->status)) << synced->body;
  // A body that does not parse becomes a null value, so the comparison fails and prints the body.
  EXPECT_EQ(jsonutil::Parse(synced->body).value_or(jsonutil::json())["counts"]["user"], 1) << synced->body;

  // Event and stream are valid here and the stream has not been ended yet, which leaves the
  // numeric message as the reason for the 400.
  auto badEvent = Send(to, Call::kSessionEvent, R"({"event":"end","streamId":"rt1","message":7})");
  ASSERT_TRUE(badEvent);
  EXPECT_EQ(badEvent->status, 400) << badEvent->body;

  auto ended = Send(to, Call::kSessionEvent,
                    jsonutil::Encode(SessionEvent{.Event = kEndEvent, .StreamID = "rt1", .Message = "bye"}));
  ASSERT_TRUE(ended);
  EXPECT_TRUE(Succeeded(ended->status)) << ended->body;

  // Sent without a body and after the stream's end, so it also shows that the server goes on
  // answering once a stream is over.
  auto config = Send(to, Call::kAuthConfig);
  ASSERT_TRUE(config);
  EXPECT_TRUE(Succeeded(config->status));
}

}  // namespace
}  // namespace orvane::protocol
