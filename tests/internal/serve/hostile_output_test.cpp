// End to end, the real `orvane serve`: pane output that libvterm cannot take
// as it is (a control sequence of more parameters than it keeps, numbers past
// 2^31, strings cut across frames, a REP with no character to repeat) and stored screens no server of ours
// would write. The server must live, viewers must get the pane's bytes as
// they were sent, and the screens must come back after a restart.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <string>

#include "internal/serve/screen.h"
#include "internal/serve/store.h"
#include "serve_clients.h"
#include "support/sandbox.h"

namespace orvane::serve {
namespace {

using testing::call;
using testing::ServeFixture;
using testing::Publisher;
using testing::ServeProcess;
using testing::sumOf;
using testing::Viewer;
using testsupport::Sandbox;
using testsupport::WaitFor;

// Bold, italic, underline, blink, reverse, strike and two true colours: 17
// parameters, one more than libvterm keeps.
const std::string kStyledSGR = "\x1b[0;1;3;4;5;7;9;38;2;255;128;0;48;2;1;2;3m";
const CellStyle kStyled{.bold = true,
                        .underline = 1,
                        .italic = true,
                        .blink = true,
                        .reverse = true,
                        .strike = true,
                        .fg = {.kind = Color::kRGB, .r = 255, .g = 128, .b = 0},
                        .bg = {.kind = Color::kRGB, .r = 1, .g = 2, .b = 3}};

// The most parameters of any control sequence in the bytes.
int mostParameters(std::string_view bytes) {
  int most = 0;
  for (size_t i = 0; i + 1 < bytes.size(); ++i) {
    if (bytes[i] != '\x1b' || bytes[i + 1] != '[') continue;
    int args = 1;
    for (i += 2; i < bytes.size() && !(bytes[i] >= 0x40 && bytes[i] <= 0x7e); ++i) args += bytes[i] == ';' || bytes[i] == ':';
    most = std::max(most, args);
  }
  return most;
}

// The screen a viewer joining now is sent, drawn on a terminal of its size.
Grid joinersScreen(const ServeProcess& server, const std::string& stream) {
  Viewer v(server, stream);
  EXPECT_TRUE(v.Open());
  const auto header = v.NextOfType("screen");
  const std::string bytes = testsupport::Unb64(v.Next("SCREEN "));
  EXPECT_LE(mostParameters(bytes), 16) << "the server drew a sequence libvterm cannot take";
  Screen drawn(static_cast<int>(jsonutil::Int(header, "columns")), static_cast<int>(jsonutil::Int(header, "rows")));
  drawn.Feed(bytes);
  return drawn.Snapshot();
}

// Each test starts the server itself, some after writing its store.
class HostileOutput : public ServeFixture {
 protected:
  void SetUp() override { Prepare(); }
  // The screen in server.db (read while no server runs).
  std::string storedScreen(const std::string& stream) {
    sqlite3* db = nullptr;
    std::string screen;
    if (sqlite3_open_v2((data_ + "/server.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(db, "SELECT screen FROM panes WHERE stream_id = ?", -1, &st, nullptr);
      sqlite3_bind_text(st, 1, stream.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(st) == SQLITE_ROW)
        screen.assign(static_cast<const char*>(sqlite3_column_blob(st, 0)), static_cast<size_t>(sqlite3_column_bytes(st, 0)));
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
    EXPECT_FALSE(screen.empty()) << "no stored screen of " << stream;
    return screen;
  }
  std::string screenText(const std::string& stream) {
    return jsonutil::String(call(url("/api/lives/" + stream + "/screen")).j, "text");
  }

};

TEST_F(HostileOutput, TheServerLivesViewersGetTheBytesAndTheScreenOutlivesARestart) {
  Start();
  ASSERT_EQ(call(url("/api/lives/session-event"), "POST", R"({"event":"start","streamId":"hostile"})").status, 200);
  Publisher pub = Publisher::Open(server_->Host(), "hostile");
  ASSERT_TRUE(pub.conn);
  pub.Text(R"({"columns":40,"rows":6})");
  Viewer v(*server_, "hostile");
  ASSERT_TRUE(v.Open());
  ASSERT_FALSE(v.NextOfType("screen").empty());
  ASSERT_FALSE(v.Next("SCREEN ").empty());

  std::string huge = "\x1b[";
  for (int i = 0; i < 40; ++i) huge += "1;";
  const std::string frames[] = {
      // REP before any character: libvterm looped for ever.
      "\x1b[bfirst \x1b[1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1mline\x1b[0m\r\n",
      kStyledSGR.substr(0, 20),  // a sequence across frames
      kStyledSGR.substr(20) + "S\x1b[0m plain\r\n",
      huge + "1H\x1b[4:1:1:1:1:1:1:1:1:1:1:1:1:1:1:1:1:1:1:1m\x1b[2147483648;4294967296;99999999999999m",
      "\x1bP$qm" + std::string(300, 'x'),
      "\x1b\\\x1b[0m\x1b[3;1Hlast",
  };
  std::string all;
  for (const auto& f : frames) {
    pub.Output(f);
    all += f;
  }
  // Viewers get the bytes as they were sent.
  ASSERT_TRUE(WaitFor([&] { return v.Sum() == sumOf(all); })) << v.Sum();
  ASSERT_TRUE(WaitFor([&] { return screenText("hostile") == "first line\nS plain\nlast"; })) << screenText("hostile");

  // A viewer joining now sees the styled cell.
  Grid joined = joinersScreen(*server_, "hostile");
  EXPECT_EQ(GridText(joined), "first line\nS plain\nlast");
  EXPECT_EQ(joined.cells[40].style, kStyled);
  EXPECT_EQ(joined.cells[41].style, CellStyle{});

  // The stored screen is one the server can load again.
  ASSERT_EQ(server_->Stop(), 0);
  EXPECT_LE(mostParameters(storedScreen("hostile")), 16);
  Start();
  EXPECT_EQ(screenText("hostile"), "first line\nS plain\nlast");
  Grid restored = joinersScreen(*server_, "hostile");
  EXPECT_EQ(GridText(restored), "first line\nS plain\nlast");
  EXPECT_EQ(restored.cells[40].style, kStyled);
}

// Screens in server.db that no server of ours wrote: a sequence of more
// parameters than libvterm keeps, and sizes out of range. The server starts,
// shows what it can of them, and serves its other streams.
TEST_F(HostileOutput, StoredScreensOutOfRangeDoNotKeepTheServerFromStarting) {
  const std::string db = data_ + "/server.db";
  std::filesystem::create_directories(data_);
  {
    auto store = Store::Open(db);
    ASSERT_TRUE(store) << store.error().message;
    for (const char* id : {"styled", "bogus", "calm"})
      (*store)->SaveStream({.id = id, .live = false, .started_at = 1, .ended_at = 2});
    (*store)->SavePane("styled", {.pane_id = "main", .columns = 30, .rows = 4, .screen = kStyledSGR + "styled\x1b[0m"});
    (*store)->SavePane("bogus", {.pane_id = "main", .columns = -7, .rows = 100000, .screen = kStyledSGR + "x"});
    (*store)->SavePane("bogus", {.pane_id = "wide", .columns = 30, .rows = 4,
                                 .screen = "\x1b[" + std::string(5000, ';') + "m\x1b]0;" + std::string(5000, 't')});
    (*store)->SavePane("calm", {.pane_id = "main", .columns = 20, .rows = 3, .screen = "\x1b[1;1Hcalm screen"});
    (*store)->Close();
  }
  {
    // A size past any int as well.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(raw, "UPDATE panes SET columns = 1099511627776 WHERE pane_id = 'wide'", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
  }
  Start();

  EXPECT_EQ(screenText("styled"), "styled");
  Grid styled = joinersScreen(*server_, "styled");
  EXPECT_EQ(GridText(styled), "styled");
  EXPECT_EQ(styled.cells[0].style, kStyled);

  auto bogus = call(url("/api/lives/bogus/screen?paneId=main"));
  ASSERT_EQ(bogus.status, 200) << bogus.body;
  EXPECT_EQ(bogus.j["columns"], 1);
  EXPECT_EQ(bogus.j["rows"], Screen::kMaxSide);
  auto wide = call(url("/api/lives/bogus/screen?paneId=wide"));
  ASSERT_EQ(wide.status, 200) << wide.body;
  EXPECT_GE(jsonutil::Int(wide.j, "columns"), 1);
  EXPECT_LE(jsonutil::Int(wide.j, "columns"), Screen::kMaxSide);

  EXPECT_EQ(screenText("calm"), "calm screen");
  EXPECT_EQ(GridText(joinersScreen(*server_, "calm")), "calm screen");
  // And a stream that starts now is served as any.
  ASSERT_EQ(call(url("/api/lives/session-event"), "POST", R"({"event":"start","streamId":"fresh"})").status, 200);
  Publisher pub = Publisher::Open(server_->Host(), "fresh");
  ASSERT_TRUE(pub.conn);
  pub.Output("fresh output");
  EXPECT_TRUE(WaitFor([&] { return screenText("fresh") == "fresh output"; }));
}

}  // namespace
}  // namespace orvane::serve
