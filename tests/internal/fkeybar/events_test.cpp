// The screens running on the runtime: they hold one event stream and redraw
// when a line comes, asking nothing while nothing changes; against a control
// server that goes away and comes back they keep their last state meanwhile
// and show the change about a second after the server answers again. And
// against the real control server, a status the state machine publishes
// reaches the screen.
#include <sys/ioctl.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <util.h>
#else
#include <pty.h>
#endif
#include <fcntl.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "fake_control.h"
#include "internal/control/control.h"
#include "internal/fkeybar/bar.h"
#include "internal/fkeybar/info.h"
#include "support/sandbox.h"

namespace orvane::fkeybar {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A terminal for the screen's renderer; the test reads what is drawn.
struct Screen {
  int master = -1, slave = -1;
  std::string out;
  Screen(int cols, int rows) {
    struct winsize ws {};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = static_cast<unsigned short>(rows);
    if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0) throw std::runtime_error("openpty");
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  }
  ~Screen() {
    close(master);
    close(slave);
  }
  void drain() {
    char buf[4096];
    ssize_t n;
    while ((n = read(master, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  }
  bool waitFor(const std::string& s, int ms = 5000) {
    return testsupport::WaitFor([&] {
      drain();
      return out.find(s) != std::string::npos;
    }, ms);
  }
  termui::Options options() const {
    termui::Options o;
    o.Input = false;
    o.OutputFd = slave;
    return o;
  }
};

const char* kTwoPanes =
    R"([{"paneId":"main","name":"Main","active":false},{"paneId":"pane2","name":"Pane 2","active":true}])";
const char* kThreePanes =
    R"([{"paneId":"main","name":"Main","active":false},{"paneId":"pane2","name":"Pane 2","active":false},)"
    R"({"paneId":"pane3","name":"Pane 3","active":true}])";

TEST(ScreensEvents, BarFollowsTheControlSocket) {
  testsupport::Sandbox sb;
  std::filesystem::create_directories(sb.OrvaneHome());
  FakeControl server(sb.OrvaneHome() + "/control.sock");
  server.SetPanes(kTwoPanes);
  Screen screen(120, 2);
  termui::Program<BarModel> program(NewBarModel("s1"), screen.options());
  std::thread run([&] { ASSERT_TRUE(program.Run()); });

  ASSERT_TRUE(screen.waitFor("Pane 2")) << screen.out;
  EXPECT_NE(screen.out.find("Main"), std::string::npos);

  // Orchestrator gone: the bar keeps what it shows (nothing is redrawn).
  server.Stop();
  screen.drain();
  screen.out.clear();
  std::this_thread::sleep_for(2000ms);
  screen.drain();
  EXPECT_EQ(screen.out, "") << "redrawn while the server was away";

  // Back with a third pane: shown within about a second.
  server.SetPanes(kThreePanes);
  auto back = Clock::now();
  server.Start();
  ASSERT_TRUE(screen.waitFor("Pane 3", 4000)) << screen.out;
  EXPECT_LT(Clock::now() - back, 2500ms);

  // Idle: no request at all, and no redraw, while nothing changes.
  const int streams = server.Count("/events");
  screen.drain();
  screen.out.clear();
  std::this_thread::sleep_for(2000ms);
  screen.drain();
  EXPECT_EQ(screen.out, "") << "redrawn with nothing changed";
  EXPECT_EQ(server.Count("/events"), streams) << "the stream was opened again";
  EXPECT_EQ(server.Count("/status"), 0);
  EXPECT_EQ(server.Count("/panes"), 0);
  // A change is drawn as it comes, not at a next poll.
  server.SetPanes(kTwoPanes);
  auto changed = Clock::now();
  ASSERT_TRUE(testsupport::WaitFor([&] {
    screen.drain();
    return screen.out.find("Pane 3") == std::string::npos && screen.out.find("Pane 2") != std::string::npos;
  }, 2000)) << screen.out;
  EXPECT_LT(Clock::now() - changed, 500ms);

  program.Quit();
  run.join();
}

TEST(ScreensEvents, InfoFollowsTheControlSocket) {
  testsupport::Sandbox sb;
  std::filesystem::create_directories(sb.OrvaneHome());
  FakeControl server(sb.OrvaneHome() + "/control.sock");
  server.SetStatus(R"({"phase":"live","streamId":"s-1","viewers":1,"uptime":"5s","pinCode":"12"})");
  Screen screen(100, 40);
  termui::Program<InfoModel> program(NewInfoModel(""), screen.options());
  std::thread run([&] { ASSERT_TRUE(program.Run()); });

  ASSERT_TRUE(screen.waitFor("Viewers: 1")) << screen.out;
  server.Stop();
  screen.drain();
  screen.out.clear();
  std::this_thread::sleep_for(1500ms);
  screen.drain();
  EXPECT_EQ(screen.out.find("Launch tmux"), std::string::npos) << "fell back to the menu";

  server.SetStatus(R"({"phase":"live","streamId":"s-1","viewers":7,"uptime":"9s"})");
  auto back = Clock::now();
  server.Start();
  ASSERT_TRUE(screen.waitFor("Viewers: 7", 4000)) << screen.out;
  EXPECT_LT(Clock::now() - back, 2500ms);
  // The code is kept although the new status has none.
  screen.out.clear();
  server.SetStatus(R"({"phase":"live","streamId":"s-1","viewers":8,"uptime":"10s"})");
  ASSERT_TRUE(screen.waitFor("Viewers: 8", 4000));
  EXPECT_NE(screen.out.find("JOIN CODE:"), std::string::npos);
  EXPECT_EQ(server.Count("/status"), 0);
  EXPECT_EQ(server.Count("/panes"), 0);

  // Quitting does not wait for the stream.
  auto quit = Clock::now();
  program.Quit();
  run.join();
  EXPECT_LT(Clock::now() - quit, 1000ms);
}

// The real control server: what the state machine publishes is on the bar
// and the info screen within a bound, with one stream each and no request
// in between.
TEST(ScreensEvents, RealControlServer) {
  testsupport::Sandbox sb;
  types::SharedStatus status;
  auto listener = control::StartControlServer(status, [](types::OrchestratorMsg) {});
  ASSERT_TRUE(listener) << listener.error().message;
  types::StatusView v;
  v.Phase = types::Phase::kLive;
  v.StreamID = "s-real";
  v.Viewers = 1;
  v.PinCode = "42";
  v.Panes = std::vector<types::PaneStatus>{{"main", "Main", true}, {"pane2", "Pane 2", false}};
  status.Publish(v);

  // What each screen draws, changed once: a pane's relay away, more
  // viewers. One screen at a time: a process has one terminal guard.
  auto follows = [&](auto program, int rows, const std::string& first, const std::string& then) {
    Screen screen(120, rows);
    termui::Program<decltype(program)> p(std::move(program), screen.options());
    std::thread run([&] { EXPECT_TRUE(p.Run()); });
    EXPECT_TRUE(screen.waitFor(first)) << screen.out;
    EXPECT_TRUE(testsupport::WaitFor([&] {
      std::lock_guard<std::mutex> lk(status.EventSubMu);
      return status.EventSubscribers.size() == 1;
    }));
    types::StatusView changed = v;
    changed.Reconnecting = {"pane2"};
    changed.Viewers = 5;
    auto published = Clock::now();
    status.Publish(changed);
    EXPECT_TRUE(screen.waitFor(then, 2000)) << screen.out;
    EXPECT_LT(Clock::now() - published, 1000ms);

    // The same copy again but for the uptime (the orchestrator's tick)
    // sends nothing: no redraw.
    screen.drain();
    screen.out.clear();
    changed.Uptime = "9s";
    status.Publish(changed);
    std::this_thread::sleep_for(500ms);
    screen.drain();
    EXPECT_EQ(screen.out, "");
    {
      std::lock_guard<std::mutex> lk(status.EventSubMu);
      EXPECT_EQ(status.EventSubscribers.size(), 1u) << "a second stream";
    }
    p.Quit();
    run.join();
    status.Publish(v);
  };
  follows(NewBarModel("s-real"), 2, "Pane 2", "reconnecting: Pane 2");
  follows(NewInfoModel("s-real"), 40, "Viewers: 1", "Viewers: 5");
  control::CleanupControlSocket(std::move(*listener));
}

}  // namespace
}  // namespace orvane::fkeybar
