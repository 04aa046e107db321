#include <gtest/gtest.h>
#include <stdlib.h>

#include <mutex>
#include <vector>

#include "fake_server.h"
#include "internal/broadcast/broadcast.h"
#include "loop/loop.h"
#include "support/sandbox.h"

namespace orvane::broadcast {
namespace {

using testing::FakeServer;
using testing::RunOnLoop;
using testsupport::Sandbox;
using testsupport::WaitFor;

// A chat on a loop of its own, and what it reported.
class ChatTest : public ::testing::Test {
 protected:
  void SetUp() override { loop_.Start(); }
  void TearDown() override {
    RunOnLoop(loop_, [&] { chat_.reset(); });
    loop_.Stop();
  }
  void Start(const std::string& host) {
    RelayOptions o;
    o.reconnectDelay = std::chrono::milliseconds(50);
    o.maxReconnectDelay = std::chrono::milliseconds(100);
    RunOnLoop(loop_, [&] {
      chat_ = std::make_unique<Chat>(loop_, [host] { return host; }, "default", [this](types::OrchestratorMsg m) {
        std::lock_guard<std::mutex> lk(mu_);
        if (auto* c = std::get_if<types::ChatConnectedMsg>(&m)) conns_.push_back(*c);
        else got_.push_back(std::get<types::ChatMsgReceived>(m).Msg);
      }, o);
    });
  }
  std::vector<types::ChatMsg> Got() {
    std::lock_guard<std::mutex> lk(mu_);
    return got_;
  }
  std::vector<types::ChatConnectedMsg> Conns() {
    std::lock_guard<std::mutex> lk(mu_);
    return conns_;
  }

  Sandbox sb_;
  loop::Loop loop_;
  std::unique_ptr<Chat> chat_;  // the loop's thread only
  std::mutex mu_;  // guards got_ and conns_
  std::vector<types::ChatMsg> got_;
  std::vector<types::ChatConnectedMsg> conns_;
};

TEST_F(ChatTest, JoinsAndDeliversChatMessagesUntilTheConnectionEnds) {
  FakeServer server;
  Start(server.Host());
  ASSERT_TRUE(server.WaitCount("connect", 1));
  EXPECT_EQ(server.Of("connect")[0]["url"], "/api/lives/chat/ws");
  ASSERT_TRUE(server.WaitCount("text", 1));
  EXPECT_EQ(server.Of("text")[0]["data"], R"({"type":"join","username":"Broadcaster","streamId":"default"})");

  server.Text(R"(["viewers",3])");                       // an array: skipped
  server.Text(R"({"type":7,"count":3})");                // type of the wrong kind: skipped
  server.Text("not json");                               // skipped
  server.Text(R"({"type":"viewers","count":3})");
  server.Binary(R"({"type":"chat","username":"ann","text":"hi"})");  // any opcode is read
  server.Command("PING " + testing::B64("are you there"));          // answered
  ASSERT_TRUE(WaitFor([&] { return Got().size() >= 2; }));
  ASSERT_TRUE(server.WaitCount("pong", 1));
  EXPECT_EQ(server.Of("pong")[0]["b64"], testing::B64("are you there"));
  server.Command("END");
  // The chat connects again after the end, and joins again.
  ASSERT_TRUE(server.WaitCount("connect", 2));
  ASSERT_TRUE(WaitFor([&] { return Conns().size() == 2; }));
  auto conns = Conns();
  EXPECT_EQ(conns[0].Host, server.Host());
  auto got = Got();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Type, "viewers");
  EXPECT_EQ(got[0].Count, 3);
  EXPECT_EQ(got[1].Type, "chat");
  EXPECT_EQ(got[1].Username, "ann");
  EXPECT_EQ(got[1].Text, "hi");
}

// Nothing listens: nothing is reported, the chat keeps trying, and a stop
// ends it at once.
TEST_F(ChatTest, AnUnreachableServerIsTriedAgainAndNothingIsReported) {
  Start("127.0.0.1:1");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(Conns().empty());
  EXPECT_TRUE(Got().empty());
  RunOnLoop(loop_, [&] { chat_->Stop(); });
}

// Reconnect (what a server change does) ends the live connection and the
// chat connects again, to the host it reads then.
TEST_F(ChatTest, ReconnectEndsTheLiveConnectionAndDialsAgain) {
  FakeServer first, second;
  std::mutex hostMu;
  std::string host = first.Host();
  RelayOptions o;
  o.reconnectDelay = std::chrono::milliseconds(50);
  o.maxReconnectDelay = std::chrono::milliseconds(100);
  RunOnLoop(loop_, [&] {
    chat_ = std::make_unique<Chat>(loop_, [&] {
      std::lock_guard<std::mutex> lk(hostMu);
      return host;
    }, "default", [this](types::OrchestratorMsg m) {
      std::lock_guard<std::mutex> lk(mu_);
      if (auto* c = std::get_if<types::ChatConnectedMsg>(&m)) conns_.push_back(*c);
    }, o);
  });
  ASSERT_TRUE(WaitFor([&] { return Conns().size() == 1; }));
  EXPECT_EQ(Conns()[0].Host, first.Host());
  {
    std::lock_guard<std::mutex> lk(hostMu);
    host = second.Host();
  }
  RunOnLoop(loop_, [&] { chat_->Reconnect(); });
  EXPECT_TRUE(first.WaitCount("close", 1));
  ASSERT_TRUE(WaitFor([&] { return Conns().size() == 2; }));
  EXPECT_EQ(Conns()[1].Host, second.Host());
  EXPECT_TRUE(second.WaitCount("connect", 1));
  RunOnLoop(loop_, [&] { chat_.reset(); });
  EXPECT_TRUE(second.WaitCount("close", 1));  // the chat's end closed it
}

// A hostile chat server: a huge frame or a malformed one ends the
// connection, and the chat connects again.
TEST_F(ChatTest, AHostileServerEndsTheConnection) {
  FakeServer server;
  Start(server.Host());
  ASSERT_TRUE(server.WaitCount("connect", 1));
  server.Command("RAW " + testing::B64(std::string("\x81\x7f\x00\x00\x01\x00\x00\x00\x00\x00", 10)));
  ASSERT_TRUE(server.WaitCount("connect", 2));
  server.Command("RAW " + testing::B64(std::string("\xf1\x00", 2)));
  ASSERT_TRUE(server.WaitCount("connect", 3));
  EXPECT_TRUE(Got().empty());
}

}  // namespace
}  // namespace orvane::broadcast
