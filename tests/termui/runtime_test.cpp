// The runtime without a terminal: the way the orchestrator runs it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "termui/termui.h"

namespace orvane::termui {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// seq counts up within one thread, so order can be checked per sender while the senders interleave
// freely.
struct FromThread {
  int thread;
  int seq;
};
struct Named {
  std::string name;
};
// Recorder::Update answers this with Quit, so a command or another thread can end the loop through
// an ordinary message.
struct QuitNow {};

// Records what arrives; quits on QuitNow or when `quitAfter` messages came.
struct Recorder {
  using Msg = std::variant<KeyMsg, WindowSizeMsg, FromThread, Named, QuitNow>;
  Cmd<Msg> init;
  std::vector<std::string> names;
  std::vector<FromThread> fromThreads;
  // 0 sets no limit. Only Named messages count, as Update compares this with names.size().
  size_t quitAfter = 0;
  std::chrono::milliseconds slowUpdate{0};

  Cmd<Msg> Init() { return init; }
  Cmd<Msg> Update(const Msg& msg) {
    // Comes before any look at the message, so each one costs this time, whatever its type.
    if (slowUpdate.count() > 0) std::this_thread::sleep_for(slowUpdate);
    if (std::holds_alternative<QuitNow>(msg)) return Quit<Msg>();
    if (auto* n = std::get_if<Named>(&msg)) names.push_back(n->name);
    if (auto* f = std::get_if<FromThread>(&msg)) fromThreads.push_back(*f);
    // Checked after the name is stored: with quitAfter 1 the first Named is recorded and then ends
    // the loop.
    if (quitAfter > 0 && names.size() >= quitAfter) return Quit<Msg>();
    return {};
  }
};
using Msg = Recorder::Msg;

TEST(TermuiRuntime, InitCommandResultArrives) {
  Recorder m;
  // A command may return one of the variant's types directly; others below return an optional or
  // nothing, and may take a Context.
  m.init = Cmd<Msg>([] { return Named{"from init"}; });
  m.quitAfter = 1;
  Program<Recorder> p(std::move(m), Headless());
  // The model was moved into the program and comes back in the result, so the checks read r and
  // not m.
  auto r = p.Run();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->names, std::vector<std::string>{"from init"});
}

TEST(TermuiRuntime, BatchRunsEveryCommandAtOnce) {
  // Each command waits for all three to have started: run one after the
  // other they would never finish.
  auto started = std::make_shared<std::atomic<int>>(0);
  // The counter is held by shared_ptr because each command keeps its own copy of the lambda and
  // all must count in one place.
  auto waitAll = [started](std::string name) {
    return Cmd<Msg>([started, name](const Context& ctx) -> std::optional<Msg> {
      ++*started;
      // Bounds the wait of each command, so none spins forever when the others do not start.
      auto deadline = Clock::now() + 5s;
      while (*started < 3 && Clock::now() < deadline && !ctx.Done()) std::this_thread::sleep_for(1ms);
      if (*started < 3) return std::nullopt;
      return Named{name};
    });
  };
  Recorder m;
  // The empty command in the middle adds no message, so four entries give the three that quitAfter
  // waits for.
  m.init = Batch<Msg>(waitAll("a"), waitAll("b"), Cmd<Msg>(), waitAll("c"));
  m.quitAfter = 3;
  Program<Recorder> p(std::move(m), Headless());
  auto r = p.Run();
  ASSERT_TRUE(r);
  auto names = r->names;
  // The commands run side by side and may finish in any order, so the names are sorted before
  // comparing.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(TermuiRuntime, TickFiresAfterItsDelay) {
  Recorder m;
  // Taken before the tick is created, so the measured time cannot come out shorter than the delay.
  auto start = Clock::now();
  m.init = Tick<Msg>(80ms, [](std::chrono::system_clock::time_point) { return Named{"tick"}; });
  m.quitAfter = 1;
  Program<Recorder> p(std::move(m), Headless());
  auto r = p.Run();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->names, std::vector<std::string>{"tick"});
  EXPECT_GE(Clock::now() - start, 80ms);
}

TEST(TermuiRuntime, SendFromManyThreadsKeepsEachThreadsOrder) {
  constexpr int kThreads = 4, kPerThread = 300;
  Program<Recorder> p(Recorder{}, Headless());
  std::atomic<int> accepted{0};
  std::vector<std::thread> senders;
  // Senders start before Run: their messages wait for the loop.
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i)
        if (p.Send(FromThread{t, i})) ++accepted;
    });
  }
  // QuitNow is sent only after each sender's last Send has returned, so it cannot overtake their
  // messages. The joining needs its own thread because those Sends wait for the loop, which Run
  // drives on this one.
  std::thread closer([&] {
    for (auto& s : senders) s.join();
    p.Send(QuitNow{});
  });
  auto r = p.Run();
  closer.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(accepted.load(), kThreads * kPerThread);
  ASSERT_EQ(r->fromThreads.size(), size_t(kThreads * kPerThread));
  // next[t] is the seq due from thread t. After 0 and 1 it is 2, so a lost message (3), a repeated
  // one (1) or a swap fails at once.
  std::vector<int> next(kThreads, 0);
  for (const auto& f : r->fromThreads) {
    ASSERT_EQ(f.seq, next[f.thread]) << "thread " << f.thread;
    ++next[f.thread];
  }
}

TEST(TermuiRuntime, SendWaitsUntilTheLoopTookTheMessage) {
  Recorder m;
  m.slowUpdate = 30ms;
  Program<Recorder> p(std::move(m), Headless());
  std::thread loop([&] { (void)p.Run(); });
  // While the loop is busy with the first message the second Send waits.
  ASSERT_TRUE(p.Send(Named{"first"}));
  auto t0 = Clock::now();
  ASSERT_TRUE(p.Send(Named{"second"}));
  // The first Send returns when its message is taken, after which Update sleeps 30 ms. The limit
  // is 20 ms because part of that sleep may pass before t0 is read.
  EXPECT_GE(Clock::now() - t0, 20ms);
  p.Quit();
  loop.join();
}

TEST(TermuiRuntime, SendAfterTheEndReturnsAtOnce) {
  Recorder m;
  m.init = Quit<Msg>();
  Program<Recorder> p(std::move(m), Headless());
  ASSERT_TRUE(p.Run());
  auto t0 = Clock::now();
  EXPECT_FALSE(p.Send(Named{"late"}));
  EXPECT_LT(Clock::now() - t0, 100ms);
}

TEST(TermuiRuntime, SendWaitingWhenTheLoopEndsIsReleased) {
  // The loop quits while handling "stop"; a Send queued behind it must come
  // back (false) instead of waiting for a loop that is gone.
  Recorder m;
  m.slowUpdate = 100ms;
  m.quitAfter = 1;
  Program<Recorder> p(std::move(m), Headless());
  std::thread loop([&] { (void)p.Run(); });
  ASSERT_TRUE(p.Send(Named{"stop"}));  // taken: the loop now spends 100 ms on it
  bool delivered = p.Send(Named{"behind"});
  loop.join();
  EXPECT_FALSE(delivered);
}

TEST(TermuiRuntime, QuitFromAnotherThread) {
  Program<Recorder> p(Recorder{}, Headless());
  std::thread t([&] {
    // Send returns once the loop has taken the message, so the Quit that follows cannot cut it
    // off.
    p.Send(Named{"x"});
    p.Quit();
  });
  auto r = p.Run();
  t.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->names, std::vector<std::string>{"x"});
}

TEST(TermuiRuntime, QuitInsideABatchEndsTheLoop) {
  Recorder m;
  // The 10 s tick starts beside the Quit; waiting for it would break the 1 s limit below.
  m.init = Batch<Msg>(Tick<Msg>(10s, [] { return Named{"never"}; }), Quit<Msg>());
  Program<Recorder> p(std::move(m), Headless());
  auto t0 = Clock::now();
  auto r = p.Run();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->names.empty());
  EXPECT_LT(Clock::now() - t0, 1s);
}

TEST(TermuiRuntime, PendingTimerDoesNotHoldUpTheEnd) {
  Recorder m;
  // Here the end comes from a message that passes through Update, not from a Quit in the batch,
  // and the timer is still pending then.
  m.init = Batch<Msg>(Tick<Msg>(1h, [] { return Named{"never"}; }),
                      Cmd<Msg>([] { return QuitNow{}; }));
  Program<Recorder> p(std::move(m), Headless());
  auto t0 = Clock::now();
  ASSERT_TRUE(p.Run());
  EXPECT_LT(Clock::now() - t0, 1s);
}

// A command that ignores its context (bounded by its own time only) is
// waited for and joined, never left running; its message is dropped.
TEST(TermuiRuntime, StubbornCommandIsJoinedAtTheEndAndItsMessageDropped) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  Recorder m;
  m.init = Batch<Msg>(Cmd<Msg>([finished] {
                        // Leaves QuitNow time to end the loop first. The flag is set after the
                        // sleep, so it is true at the check only if Run waited for this command.
                        std::this_thread::sleep_for(300ms);
                        *finished = true;
                        return Named{"late"};
                      }),
                      Cmd<Msg>([] { return QuitNow{}; }));
  Program<Recorder> p(std::move(m), Headless());
  auto r = p.Run();
  ASSERT_TRUE(r);
  EXPECT_TRUE(*finished) << "Run returned with the command still running";
  EXPECT_TRUE(r->names.empty());
}

// Commands asleep on their context end at once when the program does, so
// joining them all holds nothing up.
TEST(TermuiRuntime, CommandsMidSleepEndWithTheProgram) {
  Recorder m;
  std::vector<Cmd<Msg>> cmds;
  for (int i = 0; i < 8; ++i)
    cmds.push_back(Cmd<Msg>([](const Context& ctx) -> std::optional<Named> {
      // SleepFor returns false when the program ends before the hour is up, and the command then
      // gives no message.
      if (!ctx.SleepFor(1h)) return std::nullopt;
      return Named{"slept"};
    }));
  // The 50 ms give the eight commands time to fall asleep before the quit.
  cmds.push_back(Tick<Msg>(50ms, [] { return QuitNow{}; }));
  m.init = Batch<Msg>(std::move(cmds));
  Program<Recorder> p(std::move(m), Headless());
  auto t0 = Clock::now();
  auto r = p.Run();
  ASSERT_TRUE(r);
  EXPECT_LT(Clock::now() - t0, 5s);
  EXPECT_TRUE(r->names.empty());
}

TEST(TermuiRuntime, CommandWithoutMessage) {
  auto ran = std::make_shared<std::atomic<bool>>(false);
  Recorder m;
  // A command that returns nothing sends no message, so the flag is the only sign that it ran.
  m.init = Batch<Msg>(Cmd<Msg>([ran] { *ran = true; }),
                      Tick<Msg>(50ms, [] { return QuitNow{}; }));
  Program<Recorder> p(std::move(m), Headless());
  auto r = p.Run();
  ASSERT_TRUE(r);
  EXPECT_TRUE(*ran);
  EXPECT_TRUE(r->names.empty());
}

TEST(TermuiRuntime, RunsOnlyOnce) {
  Recorder m;
  m.init = Quit<Msg>();
  Program<Recorder> p(std::move(m), Headless());
  ASSERT_TRUE(p.Run());
  auto again = p.Run();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "program already ran");
}

TEST(TermuiRuntime, RunHereRunsABatchForTests) {
  auto c = Batch<Msg>(Cmd<Msg>([] { return Named{"a"}; }), Cmd<Msg>([] {}),
                      Cmd<Msg>([] { return std::optional<Named>(Named{"b"}); }));
  // Runs the commands without a Program and returns their messages in batch order. The one that
  // returns nothing adds none, so three commands give two messages.
  auto msgs = c.RunHere();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(std::get<Named>(msgs[0]).name, "a");
  EXPECT_EQ(std::get<Named>(msgs[1]).name, "b");
  EXPECT_FALSE(Cmd<Msg>());
  EXPECT_TRUE(Quit<Msg>().IsQuit());
  // One Quit among its parts is enough for the whole batch to count as a quit.
  EXPECT_TRUE(Batch<Msg>(Cmd<Msg>([] {}), Quit<Msg>()).IsQuit());
}

// A model whose messages are another closed variant, as the orchestrator's.
struct Started {
  std::string id;
};
struct Stopped {};
using Outside = std::variant<Started, Stopped>;
// MsgsWith puts the types of Outside beside the key and window messages in one flat variant, so
// Update can ask for Started directly instead of unpacking a variant within a variant.
struct Wrapped {
  using Msg = MsgsWith<Outside>;
  std::vector<std::string> seen;
  Cmd<Msg> Init() { return {}; }
  Cmd<Msg> Update(const Msg& msg) {
    if (auto* s = std::get_if<Started>(&msg)) seen.push_back(s->id);
    if (std::holds_alternative<Stopped>(msg)) return Quit<Msg>();
    return {};
  }
};

TEST(TermuiRuntime, EmbedsAClosedMessageVariant) {
  static_assert(std::is_same_v<Wrapped::Msg, std::variant<KeyMsg, WindowSizeMsg, Started, Stopped>>);
  Program<Wrapped> p(Wrapped{}, Headless());
  std::thread t([&] {
    p.Send(Started{"s1"});
    Outside o = Started{"s2"};
    // An Outside value is not itself one of the types in Msg; Widen carries over whichever one it
    // holds.
    p.Send(Widen<Wrapped::Msg>(o));
    p.Send(Stopped{});
  });
  auto r = p.Run();
  t.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->seen, (std::vector<std::string>{"s1", "s2"}));
}

}  // namespace
}  // namespace orvane::termui
