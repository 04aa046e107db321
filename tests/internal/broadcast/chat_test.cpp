#include <gtest/gtest.h>
#include <stdlib.h>

#include <mutex>
#include <thread>
#include <vector>

#include "fake_server.h"
#include "internal/broadcast/broadcast.h"
#include "support/sandbox.h"

namespace orvane::broadcast {
namespace {

using testing::FakeServer;
using testsupport::Sandbox;
using testsupport::WaitFor;

TEST(ConnectChat, JoinsAndDeliversChatMessagesUntilTheConnectionEnds) {
  Sandbox sb;
  FakeServer server;
  std::mutex mu;  // guards got and conns
  std::vector<types::ChatMsg> got;
  std::vector<types::ChatConnectedMsg> conns;
  std::thread chat([&] {
    ConnectChat(server.Host(), "default", [&](types::OrchestratorMsg m) {
      std::lock_guard<std::mutex> lk(mu);
      if (auto* c = std::get_if<types::ChatConnectedMsg>(&m)) conns.push_back(*c);
      else got.push_back(std::get<types::ChatMsgReceived>(m).Msg);
    });
  });
  ASSERT_TRUE(server.WaitCount("connect", 1));
  EXPECT_EQ(server.Of("connect")[0]["url"], "/api/lives/chat/ws");
  ASSERT_TRUE(server.WaitCount("text", 1));
  EXPECT_EQ(server.Of("text")[0]["data"], R"({"type":"join","username":"Broadcaster","streamId":"default"})");

  server.Text(R"(["viewers",3])");                       // an array: skipped
  server.Text(R"({"type":7,"count":3})");                // type of the wrong kind: skipped
  server.Text("not json");                               // skipped
  server.Text(R"({"type":"viewers","count":3})");
  server.Binary(R"({"type":"chat","username":"ann","text":"hi"})");  // any opcode is read
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> lk(mu);
    return got.size() >= 2;
  }));
  server.Command("END");
  chat.join();  // returns once the connection has ended
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0].Host, server.Host());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Type, "viewers");
  EXPECT_EQ(got[0].Count, 3);
  EXPECT_EQ(got[1].Type, "chat");
  EXPECT_EQ(got[1].Username, "ann");
  EXPECT_EQ(got[1].Text, "hi");
}

TEST(ConnectChat, ReturnsWhenTheServerIsUnreachable) {
  Sandbox sb;
  bool called = false;
  ConnectChat("127.0.0.1:1", "default", [&](types::OrchestratorMsg) { called = true; });
  EXPECT_FALSE(called);
}

// Closing the reported connection (as a server change does) ends the chat.
TEST(ConnectChat, ItsHandleEndsTheConnection) {
  Sandbox sb;
  FakeServer server;
  types::ConnHandlePtr handle;
  std::mutex mu;  // guards handle
  std::thread chat([&] {
    ConnectChat(server.Host(), "default", [&](types::OrchestratorMsg m) {
      std::lock_guard<std::mutex> lk(mu);
      if (auto* c = std::get_if<types::ChatConnectedMsg>(&m)) handle = c->Conn;
    });
  });
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> lk(mu);
    return handle != nullptr;
  }));
  handle->Close();
  chat.join();
  EXPECT_TRUE(server.WaitCount("close", 1));
}

}  // namespace
}  // namespace orvane::broadcast
