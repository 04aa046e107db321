// The runtime with a real terminal: a small program on it runs in a
// pseudo-terminal, and the test plays the terminal (keys in, bytes out) and
// checks the terminal's settings from the outside.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <util.h>
#else
#include <pty.h>
#endif

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/sandbox.h"

namespace orvane::termui {
namespace {

using namespace std::chrono_literals;

// Owns a pseudo-terminal and the demo process on its slave side. Tests type and read through the
// master; the destructor kills and reaps the child unless Wait has already seen it end.
class PtyChild {
 public:
  PtyChild(int cols, int rows) {
    struct winsize ws {};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = static_cast<unsigned short>(rows);
    if (openpty(&master_, &slave_, nullptr, nullptr, &ws) != 0) throw std::runtime_error("openpty");
    // Taken before the fork, so it holds the settings from before the child could touch them;
    // Restored compares against it.
    tcgetattr(slave_, &before_);
    pid_ = fork();
    if (pid_ == 0) {
      // A process can only take a controlling terminal as the leader of a session that has none,
      // so setsid must come before TIOCSCTTY.
      setsid();
      ioctl(slave_, TIOCSCTTY, 0);
      dup2(slave_, 0);
      dup2(slave_, 1);
      dup2(slave_, 2);
      close(master_);
      // A slave descriptor of 0, 1 or 2 is itself a standard stream by now and has to stay open.
      if (slave_ > 2) close(slave_);
      struct rlimit nocore {0, 0};
      setrlimit(RLIMIT_CORE, &nocore);
      testsupport::SetEnv("TERM", "xterm-256color");
      execl(TERMUI_DEMO, TERMUI_DEMO, static_cast<char*>(nullptr));
      // Reached only when execl fails; _exit skips the exit handlers and stdio buffers copied from
      // the test process.
      _exit(127);
    }
    // Lets Drain read until nothing is left and return, where a blocking read would wait for more
    // output.
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
  }
  ~PtyChild() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(master_);
    close(slave_);
  }

  void Drain() {
    char buf[4096];
    ssize_t n;
    while ((n = read(master_, buf, sizeof buf)) > 0) out_.append(buf, static_cast<size_t>(n));
  }
  bool WaitOutput(const std::string& s) {
    return testsupport::WaitFor([&] {
      Drain();
      return out_.find(s) != std::string::npos;
    });
  }
  void Write(const std::string& s) { ASSERT_EQ(write(master_, s.data(), s.size()), ssize_t(s.size())); }
  // Waits for the child to end; its wait status, or -1 on time out.
  int Wait() {
    int status = -1;
    bool done = testsupport::WaitFor([&] {
      // Reading goes on during the wait, since a child blocked on a full terminal buffer could not
      // exit.
      Drain();
      return waitpid(pid_, &status, WNOHANG) == pid_;
    });
    if (!done) return -1;
    exited_ = true;
    // Picks up what the child wrote between the last Drain and its end.
    Drain();
    return status;
  }
  // Reads through the parent's own slave descriptor, which stays open after the child is gone.
  struct termios Now() const {
    struct termios t {};
    tcgetattr(slave_, &t);
    return t;
  }
  bool Restored() const {
    struct termios t = Now();
    return t.c_lflag == before_.c_lflag && t.c_iflag == before_.c_iflag &&
           t.c_oflag == before_.c_oflag && t.c_cflag == before_.c_cflag;
  }
  void Resize(int cols, int rows) {
    struct winsize ws {};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = static_cast<unsigned short>(rows);
    ioctl(master_, TIOCSWINSZ, &ws);
  }
  pid_t Pid() const { return pid_; }
  std::string& Out() { return out_; }

 private:
  int master_ = -1, slave_ = -1;
  pid_t pid_ = -1;
  bool exited_ = false;
  struct termios before_ {};
  std::string out_;
};

TEST(TermuiPty, RawWhileRunningAndRestoredAfterQuit) {
  PtyChild c(80, 24);
  // Once the size shows, the program has started and drawn; looking at the settings sooner would
  // race with its start.
  ASSERT_TRUE(c.WaitOutput("size: 80x24")) << c.Out();
  struct termios t = c.Now();
  // With ISIG off, ctrl+c arrives as the byte 0x03 and raises no SIGINT.
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
  EXPECT_EQ(c.Out().rfind("\x1b[?25l", 0), 0u) << "cursor hidden first";
  c.Write("q");
  int status = c.Wait();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(c.Restored());
  EXPECT_TRUE(c.Now().c_lflag & ICANON);
  // Below the last frame, cursor shown again.
  EXPECT_TRUE(c.Out().ends_with("\r\n\x1b[?25h")) << testing::PrintToString(c.Out());
}

TEST(TermuiPty, RestoredWhenASignalOrCrashEndsIt) {
  struct Case {
    const char* how;
    int sig;
  } cases[] = {
      {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}, {"SIGINT", SIGINT},
      {"!", SIGSEGV},       {"a", SIGABRT},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.how);
    PtyChild c(80, 24);
    ASSERT_TRUE(c.WaitOutput("size: 80x24"));
    ASSERT_FALSE(c.Restored());
    // Names starting with "S" are signals sent from outside; "!" and "a" are typed as keys and
    // make the child end itself.
    if (tc.how[0] == 'S') kill(c.Pid(), tc.sig);
    else c.Write(tc.how);
    int status = c.Wait();
    // The child must still die of the signal, not exit with a code, so its parent sees the real
    // cause.
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), tc.sig);
    EXPECT_TRUE(c.Restored());
    EXPECT_TRUE(c.Out().ends_with("\x1b[?25h")) << testing::PrintToString(c.Out());
  }
}

TEST(TermuiPty, KeysAndResize) {
  PtyChild c(80, 24);
  ASSERT_TRUE(c.WaitOutput("size: 80x24"));
  c.Write("\x1b[A\x1bOP\x1b[21~x\x03");
  EXPECT_TRUE(c.WaitOutput("keys: up,f1,f10,x,ctrl+c")) << c.Out();
  c.Write("\x1b");  // a lone ESC: a key of its own once nothing follows
  EXPECT_TRUE(c.WaitOutput("keys: up,f1,f10,x,ctrl+c,esc")) << c.Out();
  c.Resize(100, 30);
  EXPECT_TRUE(c.WaitOutput("size: 100x30")) << c.Out();
  c.Write("q");
  EXPECT_TRUE(WIFEXITED(c.Wait()));
}

TEST(TermuiPty, RedrawsOnlyWhenTheViewChanged) {
  PtyChild c(80, 24);
  ASSERT_TRUE(c.WaitOutput("size: 80x24"));
  EXPECT_EQ(c.Out(), "\x1b[?25lkeys: \x1b[K\r\nsize: 80x24\x1b[K");
  c.Out().clear();
  // "i" changes nothing, "x" does: exactly one frame follows, drawn over the
  // previous one.
  c.Write("i");
  c.Write("x");
  ASSERT_TRUE(c.WaitOutput("keys: x"));
  // The awaited text sits in the middle of a frame; the pause lets the rest of it, and any
  // unwanted second frame, arrive before the exact comparison.
  std::this_thread::sleep_for(50ms);
  c.Drain();
  EXPECT_EQ(c.Out(), "\r\x1b[1Akeys: x\x1b[K\r\nsize: 80x24\x1b[K");
  c.Write("q");
  EXPECT_TRUE(WIFEXITED(c.Wait()));
}

}  // namespace
}  // namespace orvane::termui
