/*
 * Exercises the control client call by call against a fake server on a socket in a sandboxed home
 * directory. The tests set the server's reply, make one request and check the decoded result, or
 * make requests and check what the server recorded. Failures come back as an empty result that
 * tests false, and the last two tests provoke them with no server and with one that answers too
 * late.
 */
#include "internal/fkeybar/client.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "fake_control.h"
#include "support/sandbox.h"

namespace orvane::fkeybar {
namespace {

using namespace std::chrono_literals;

struct ClientTest : ::testing::Test {
  testsupport::Sandbox sb;
  std::string sock;
  // Prepares only the directory and the path. Each test that needs a server starts its own, so
  // NoServer finds nothing listening at sock.
  void SetUp() override {
    std::filesystem::create_directories(sb.OrvaneHome());
    sock = sb.OrvaneHome() + "/control.sock";
  }
};

TEST_F(ClientTest, NewClientUsesTheHomeDirectorysSocket) {
  EXPECT_EQ(NewClient().SockPath(), sock);
}

TEST_F(ClientTest, GetStatusDecodesWhatTheScreensUse) {
  FakeControl server(sock);
  // No check below reads pendingImages or the nested extra object; they are here because such keys
  // must not make decoding fail.
  server.SetStatus(R"({"streamId":"s-1","url":"https://x/lives/s-1","pinCode":"4821","viewers":3,)"
                   R"("uptime":"2m5s","phase":"live","pendingImages":2,"extra":{"a":1}})");
  auto s = Client(sock).GetStatus();
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->StreamID, "s-1");
  EXPECT_EQ(s->URL, "https://x/lives/s-1");
  EXPECT_EQ(s->PinCode, "4821");
  EXPECT_EQ(s->Viewers, 3);
  EXPECT_EQ(s->Uptime, "2m5s");
  EXPECT_EQ(s->Phase, "live");

  EXPECT_TRUE(s->Reconnecting.empty());
  EXPECT_EQ(s->MetadataDropped, 0);

  server.SetStatus(R"({"phase":"menu"})");
  s = Client(sock).GetStatus();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Phase, "menu");
  EXPECT_EQ(s->StreamID, "");
  EXPECT_EQ(s->Viewers, 0);

  // Entries that are not pane ids are skipped.
  server.SetStatus(R"({"phase":"live","reconnecting":["main",7,null,"pane2"],"metadataDropped":5})");
  s = Client(sock).GetStatus();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Reconnecting, (std::vector<std::string>{"main", "pane2"}));
  EXPECT_EQ(s->MetadataDropped, 5);
  // A string where the list belongs gives an empty list, not a list of one, and the rest of the
  // reply still counts.
  server.SetStatus(R"({"phase":"live","reconnecting":"main"})");
  s = Client(sock).GetStatus();
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->Reconnecting.empty());

  // The join code's news; values of the wrong type are none.
  server.SetStatus(R"({"phase":"live","wrongJoinCodes":101,"newPinPending":true,"newPinError":"no new join code: x"})");
  s = Client(sock).GetStatus();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->WrongJoinCodes, 101);
  EXPECT_TRUE(s->NewPinPending);
  EXPECT_EQ(s->NewPinError, "no new join code: x");
  // Nothing is converted: the string "101" does not become 101 and the number 1 does not become
  // true.
  server.SetStatus(R"({"phase":"live","wrongJoinCodes":"101","newPinPending":1,"newPinError":false})");
  s = Client(sock).GetStatus();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->WrongJoinCodes, 0);
  EXPECT_FALSE(s->NewPinPending);
  EXPECT_EQ(s->NewPinError, "");

  // The last two are valid JSON, but a status has to be an object.
  for (const char* bad : {"not json", "[1,2]", "\"text\""}) {
    server.SetStatus(bad);
    EXPECT_FALSE(Client(sock).GetStatus()) << bad;
  }
}

TEST_F(ClientTest, GetPanesListOrNone) {
  FakeControl server(sock);
  server.SetPanes(R"([{"paneId":"main","name":"Main","active":true}])");
  // The result has two layers: the outer one says whether the request worked, the inner one
  // whether there is a list. So null is a success without a list, [] a success with an empty list,
  // and broken JSON a failure. The bar relies on the difference, since it keeps its panes when
  // there is no list and clears them when the list is empty.
  auto p = Client(sock).GetPanes();
  ASSERT_TRUE(p) << p.error().message;
  ASSERT_TRUE(*p);
  ASSERT_EQ((*p)->size(), 1u);
  EXPECT_EQ((**p)[0].PaneId, "main");

  server.SetPanes("null");
  p = Client(sock).GetPanes();
  ASSERT_TRUE(p);
  EXPECT_FALSE(*p);

  server.SetPanes("[]");
  p = Client(sock).GetPanes();
  ASSERT_TRUE(p && *p);
  EXPECT_TRUE((*p)->empty());

  server.SetPanes("{oops");
  EXPECT_FALSE(Client(sock).GetPanes());
}

TEST_F(ClientTest, Posts) {
  FakeControl server(sock);
  // The two calls pass opposite values, so swapped arguments would show in the recorded bodies.
  ASSERT_TRUE(Client(sock).PostStartStream(false, true));
  ASSERT_TRUE(Client(sock).PostStartStream(true, false));
  ASSERT_TRUE(Client(sock).PostFKey("f2"));
  ASSERT_TRUE(Client(sock).PostNewPin());
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/start-stream");
  EXPECT_EQ(reqs[0].contentType, "application/json");
  // Compared as text, so key order and the absence of spaces matter as well.
  EXPECT_EQ(reqs[0].body, R"({"promptSharing":false,"shareProjectInfo":true})");
  EXPECT_EQ(reqs[1].body, R"({"promptSharing":true,"shareProjectInfo":false})");
  EXPECT_EQ(reqs[2].method, "POST");
  EXPECT_EQ(reqs[2].path, "/fkey");
  EXPECT_EQ(reqs[2].query, "key=f2");
  EXPECT_EQ(reqs[2].body, "");
  EXPECT_EQ(reqs[3].method, "POST");
  EXPECT_EQ(reqs[3].path, "/new-pin");
  EXPECT_EQ(reqs[3].body, "");
}

TEST_F(ClientTest, NoServer) {
  Client c(sock);
  EXPECT_FALSE(c.GetStatus());
  EXPECT_FALSE(c.GetPanes());
  EXPECT_FALSE(c.PostFKey("f2"));
  EXPECT_FALSE(c.PostStartStream(true, true));
  EXPECT_FALSE(c.PostNewPin());
}

TEST_F(ClientTest, HungServerHitsTheTimeLimit) {
  FakeControl server(sock);
  server.SetDelay(1500ms);
  Client c(sock, 200ms);
  auto t0 = std::chrono::steady_clock::now();
  auto s = c.GetStatus();
  EXPECT_FALSE(s);
  // The bound lies between the client's limit of 200 ms and the server's delay of 1500 ms, so a
  // call that waited for the reply would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1200ms);
  // The default limit is checked as a constant, which spares the test a five-second wait.
  EXPECT_EQ(kRequestTimeout, 5000ms);
}

}  // namespace
}  // namespace orvane::fkeybar
