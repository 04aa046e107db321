// A new join code: the server's answer is taken only whole, and then the code
// is in force in the stream's tmux session and the configuration the relays
// check keys against; any other answer changes nothing.
#include <gtest/gtest.h>

#include <chrono>

#include "config/config.h"
#include "internal/auth/auth.h"
#include "internal/stream/lifecycle.h"
#include "internal/stream/lifecycle_internal.h"
#include "jsonutil/jsonutil.h"
#include "support/peer.h"
#include "support/sandbox.h"

namespace orvane::stream {
namespace {

using namespace std::chrono_literals;

TEST(PinAnswer, OnlyAWholeAnswerGivesTheCode) {
  const std::string good = R"({"ok":true,"streamId":"s1","pin":"042917","env":{"ORVANE_KEYBOARD_PIN":"042917"}})";
  struct Case {
    long status;
    std::string body;
    std::string want;  // the code, or the error
  } cases[] = {
      {200, good, "042917"},
      {200, R"({"env":{"ORVANE_KEYBOARD_PIN":"042917"},"pin":"042917","streamId":"s1","ok":true,"note":"x"})",
       "042917"},
      {201, good, "042917"},  // any success, as for every call
      {302, good, "server answered 302"},
      {500, good, "server answered 500"},
      {200, "", "answer is not a JSON object"},
      {200, R"(["042917"])", "answer is not a JSON object"},
      {200, R"({"ok":false,"streamId":"s1","pin":"042917","env":{"ORVANE_KEYBOARD_PIN":"042917"}})",
       "answer is not ok"},
      {200, R"({"ok":"true","streamId":"s1","pin":"042917","env":{"ORVANE_KEYBOARD_PIN":"042917"}})",
       "answer is not ok"},
      {200, R"({"streamId":"s1","pin":"042917","env":{"ORVANE_KEYBOARD_PIN":"042917"}})", "answer is not ok"},
      {200, R"({"ok":true,"streamId":"s2","pin":"042917","env":{"ORVANE_KEYBOARD_PIN":"042917"}})",
       "answer is not for this stream"},
      {200, R"({"ok":true,"pin":"042917","env":{"ORVANE_KEYBOARD_PIN":"042917"}})", "answer is not for this stream"},
      // A code that is not six ASCII digits: too short, too long, signed,
      // spaced, Arabic-Indic or fullwidth digits, a number, a NUL inside.
      {200, R"({"ok":true,"streamId":"s1","pin":"04291","env":{"ORVANE_KEYBOARD_PIN":"04291"}})",
       "code is not six digits"},
      {200, R"({"ok":true,"streamId":"s1","pin":"0429170","env":{"ORVANE_KEYBOARD_PIN":"0429170"}})",
       "code is not six digits"},
      {200, R"({"ok":true,"streamId":"s1","pin":"-42917","env":{"ORVANE_KEYBOARD_PIN":"-42917"}})",
       "code is not six digits"},
      {200, R"({"ok":true,"streamId":"s1","pin":" 42917","env":{"ORVANE_KEYBOARD_PIN":" 42917"}})",
       "code is not six digits"},
      {200, R"({"ok":true,"streamId":"s1","pin":"٠٤٢٩١٧","env":{"ORVANE_KEYBOARD_PIN":"٠٤٢٩١٧"}})",
       "code is not six digits"},
      {200, R"({"ok":true,"streamId":"s1","pin":"０４２９１７","env":{"ORVANE_KEYBOARD_PIN":"０４２９１７"}})",
       "code is not six digits"},
      {200, R"({"ok":true,"streamId":"s1","pin":42917,"env":{"ORVANE_KEYBOARD_PIN":"042917"}})",
       "code is not six digits"},
      {200, R"({"ok":true,"streamId":"s1","pin":"04\u00007","env":{"ORVANE_KEYBOARD_PIN":"04\u00007"}})",
       "code is not six digits"},
      {200, R"({"ok":true,"streamId":"s1","pin":"042917"})", "env does not carry the code"},
      {200, R"({"ok":true,"streamId":"s1","pin":"042917","env":"ORVANE_KEYBOARD_PIN=042917"})",
       "env does not carry the code"},
      {200, R"({"ok":true,"streamId":"s1","pin":"042917","env":{"ORVANE_KEYBOARD_PIN":"111111"}})",
       "env does not carry the code"},
      // Names the start would refuse, or any other: this event sets the code only.
      {200,
       R"({"ok":true,"streamId":"s1","pin":"042917","env":{"ORVANE_KEYBOARD_PIN":"042917","LD_PRELOAD":"/tmp/x.so"}})",
       "env sets more than the code"},
      {200, R"({"ok":true,"streamId":"s1","pin":"042917","env":{"ORVANE_KEYBOARD_PIN":"042917","API_URL":"x"}})",
       "env sets more than the code"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    httpc::Response answer;
    answer.status = c.status;
    answer.body = c.body;
    auto pin = pinFromAnswer(answer, "s1");
    EXPECT_EQ(pin ? *pin : pin.error().message, c.want);
  }
}

// The stream's tmux session, the configuration and a fake server; the code
// in force before the request is 111111.
class NewPinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::SetEnv("ORVANE_KEYBOARD_PIN", "111111");
    tmux_.Run({"new-session", "-d", "-s", "orvane-s1", "cat"});
    tmux_.Run({"set-environment", "-t", "orvane-s1", "ORVANE_KEYBOARD_PIN", "111111"});
  }
  void TearDown() override { testsupport::SetEnv("ORVANE_KEYBOARD_PIN", std::nullopt); }

  // A server answering the session event with body; its host.
  std::string Serve(const std::string& body) {
    server_ = std::make_unique<testsupport::Peer>(
        "fake-broadcast.js", std::vector<std::string>{"--reply", "/api/lives/session-event", body});
    return "127.0.0.1:" + server_->Ready();
  }
  // The request the server got.
  jsonutil::json Posted() {
    auto j = jsonutil::Parse(server_->ReadLine());
    EXPECT_TRUE(j) << "no request";
    return j ? *j : jsonutil::json::object();
  }
  std::string InSession() { return tmux_.Run({"show-environment", "-t", "orvane-s1", "ORVANE_KEYBOARD_PIN"}); }

  testsupport::Sandbox sb_;
  testsupport::Tmux tmux_{sb_};
  std::unique_ptr<testsupport::Peer> server_;
};

TEST_F(NewPinTest, AWholeAnswerPutsTheCodeInForceWithTheOwnersToken) {
  auth::AuthData login{.AccessToken = "tok-owner", .RefreshToken = "r",
                       .ExpiresAt = std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count() + 3600};
  ASSERT_TRUE(auth::SaveAuth(login));
  const std::string host =
      Serve(R"({"ok":true,"streamId":"s1","pin":"042917","env":{"ORVANE_KEYBOARD_PIN":"042917"}})");
  auto pin = RequestNewPin(host, "s1");
  ASSERT_TRUE(pin) << pin.error().message;
  EXPECT_EQ(*pin, "042917");
  auto req = Posted();
  EXPECT_EQ(req.value("path", ""), "/api/lives/session-event");
  EXPECT_EQ(req.value("body", ""), R"({"event":"pin","streamId":"s1"})");
  EXPECT_EQ(req.value("type", ""), "application/json");
  EXPECT_EQ(req.value("auth", ""), "Bearer tok-owner");
  EXPECT_EQ(InSession(), "ORVANE_KEYBOARD_PIN=042917\n");
  // The relays get the code from the caller: the process's configuration is
  // never rewritten.
  EXPECT_EQ(config::Current()->keyboardPin, "111111");
}

// A hostile or broken server: nothing of its answer is applied, and the old
// code stays in force. Without a login the request carries no token.
TEST_F(NewPinTest, AnyOtherAnswerChangesNothing) {
  const std::string hostile =
      R"({"ok":true,"streamId":"s1","pin":"042917","env":{"ORVANE_KEYBOARD_PIN":"042917","LD_PRELOAD":"/tmp/x.so"}})";
  const std::string host = Serve(hostile);
  auto pin = RequestNewPin(host, "s1");
  ASSERT_FALSE(pin);
  EXPECT_EQ(pin.error().message, "no new join code: env sets more than the code");
  EXPECT_FALSE(Posted().contains("auth"));
  EXPECT_EQ(InSession(), "ORVANE_KEYBOARD_PIN=111111\n");
  EXPECT_EQ(tmux_.Run({"show-environment", "-t", "orvane-s1", "LD_PRELOAD"}, false), "");
  EXPECT_EQ(config::Current()->keyboardPin, "111111");
  EXPECT_EQ(config::Current()->Lookup("LD_PRELOAD"), "");
}

// A server that does not answer (or is not there) holds the request no
// longer than its time limit.
TEST_F(NewPinTest, AServerThatDoesNotAnswerIsAFailure) {
  server_ = std::make_unique<testsupport::Peer>(
      "fake-broadcast.js", std::vector<std::string>{"--hang", "/api/lives/session-event"});
  const auto began = std::chrono::steady_clock::now();
  auto pin = RequestNewPin("127.0.0.1:" + server_->Ready(), "s1", 300ms);
  ASSERT_FALSE(pin);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  EXPECT_EQ(pin.error().message.rfind("no new join code: ", 0), 0u) << pin.error().message;
  pin = RequestNewPin("127.0.0.1:1", "s1", 300ms);
  ASSERT_FALSE(pin);
  EXPECT_EQ(pin.error().message.rfind("no new join code: ", 0), 0u) << pin.error().message;
  EXPECT_EQ(InSession(), "ORVANE_KEYBOARD_PIN=111111\n");
  EXPECT_EQ(config::Current()->keyboardPin, "111111");
}

}  // namespace
}  // namespace orvane::stream
