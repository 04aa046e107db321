// The screens running on the runtime against a control server that goes away
// and comes back: they poll once a second, keep their last state meanwhile,
// and show the change about a second after the server answers again.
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

TEST(ScreensPolling, BarFollowsTheControlSocket) {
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

  // About one poll per second while it was up.
  int polls = server.Count("/panes");
  std::this_thread::sleep_for(2000ms);
  int more = server.Count("/panes") - polls;
  EXPECT_GE(more, 1);
  EXPECT_LE(more, 3);

  program.Quit();
  run.join();
}

TEST(ScreensPolling, InfoFollowsTheControlSocket) {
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

  program.Quit();
  run.join();
}

}  // namespace
}  // namespace orvane::fkeybar
