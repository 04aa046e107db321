// The state machine as a table: from a phase, one or more messages, and what
// the model, the shared status, the event bus and the fake commands show
// afterwards. Commands the update issues are run here and now, so the table
// also names what they did and which messages they yielded.
#include <gtest/gtest.h>

#include <functional>

#include "internal/session/session.h"
#include "internal/util/util.h"
#include "internal/tui/model.h"
#include "support/sandbox.h"
#include "fakes.h"

namespace orvane::tui {
namespace {

using types::Phase;

std::string Name(const Msg& m) {
  if (auto* p = std::get_if<types::PaneClosedMsg>(&m))
    return "PaneClosedMsg(" + p->PaneId + (p->Err ? ": " + p->Err->message : "") + ")";
  if (auto* p = std::get_if<types::PaneSpawnedMsg>(&m)) return "PaneSpawnedMsg(" + p->Pane.PaneId + ")";
  if (auto* p = std::get_if<types::StreamErrorMsg>(&m)) return "StreamErrorMsg(" + p->Err->message + ")";
  if (auto* p = std::get_if<types::StreamStartedMsg>(&m)) return "StreamStartedMsg(" + p->StreamID + ")";
  if (std::holds_alternative<types::UptimeTickMsg>(m)) return "UptimeTickMsg";
  if (std::holds_alternative<types::StreamStoppedMsg>(m)) return "StreamStoppedMsg";
  return "other";
}

// What one update (and the command it issued) did.
struct Outcome {
  std::vector<std::string> calls;  // fake calls, update first, then the command's
  std::vector<std::string> yields;
  bool quit = false;
};

Outcome Step(Model& m, const Msg& msg, CallLog& log) {
  Outcome o;
  Cmd c = m.Update(msg);
  o.quit = c.IsQuit();
  if (!o.quit)
    for (const auto& y : c.RunHere()) o.yields.push_back(Name(y));
  o.calls = log.Take();
  return o;
}

std::vector<std::string> Drain(const queue::QueuePtr<std::string>& q) {
  std::vector<std::string> out;
  while (auto s = q->TryPop()) out.push_back(*s);
  return out;
}

// Model states the cases start from.
void Waiting(Model&) {}
void Starting(Model& m) { m.Phase = Phase::PhaseStarting; }
void Live(Model& m) {
  m.Phase = Phase::PhaseLive;
  m.StreamID = "abc";
  m.TmuxSession = "orvane-abc";
  m.TtydPID = 42;
  m.Panes = {Pane("main", 42)};
  m.StartTime = std::chrono::steady_clock::now() - std::chrono::seconds(125);
}
void LiveTwoPanes(Model& m) {
  Live(m);
  m.Panes.push_back(Pane("pane2", 102));
}
void LiveTwoPanesSecondActive(Model& m) {
  LiveTwoPanes(m);
  m.ActivePaneIdx = 1;
}
void Stopping(Model& m) {
  Live(m);
  m.Phase = Phase::PhaseStopping;
}

struct StatusView {
  std::string phase, streamId, url, claude, tmux, uptime;
  int64_t viewers, images;
  bool operator==(const StatusView&) const = default;
};
std::ostream& operator<<(std::ostream& os, const StatusView& s) {
  return os << "{phase=" << s.phase << " id=" << s.streamId << " url=" << s.url << " claude=" << s.claude
            << " tmux=" << s.tmux << " uptime=" << s.uptime << " viewers=" << s.viewers << " images=" << s.images
            << "}";
}
StatusView View(types::SharedStatus& st) {
  std::lock_guard<std::mutex> lk(st.Mu);
  return {st.Phase, st.StreamID, st.URL, st.ClaudeSessionID, st.TmuxSession, st.Uptime, st.Viewers, st.PendingImages};
}
const StatusView kFresh{"menu", "", "", "", "", "", 0, 0};

struct Case {
  const char* name;
  std::function<void(Model&)> from;
  std::vector<Msg> msgs;
  Phase wantPhase;
  StatusView wantStatus;
  std::vector<std::string> wantEvents;
  std::vector<std::string> wantCalls;   // over all messages
  std::vector<std::string> wantYields;  // over all messages
  bool wantQuit = false;                // of the last message
  int wantActive = 0;
};

types::ChatMsg Chat(const std::string& type, int64_t count) {
  types::ChatMsg c;
  c.Type = type;
  c.Count = count;
  return c;
}
types::PendingImage Img(const std::string& id) { return types::PendingImage{id, "data:x", "cap", 1}; }

TEST(Update, Table) {
  const std::string liveLeft = "tmux set-option -t orvane-abc status-left  🔴 TOLVERN LIVE  /lives/abc ";
  const Case cases[] = {
      {"start request while waiting", Waiting, {types::StartStreamRequestMsg{false, false}}, Phase::PhaseStarting,
       {"starting", "", "", "", "", "", 0, 0}, {R"({"type":"phase","phase":"starting"})"},
       {"start share=0 resume=R1 claude="}, {"StreamErrorMsg(no start)"}},
      {"start request while live starts again", Live, {types::StartStreamRequestMsg{true, true}},
       Phase::PhaseStarting, {"starting", "", "", "", "", "", 0, 0}, {R"({"type":"phase","phase":"starting"})"},
       {"start share=1 resume=R1 claude="}, {"StreamErrorMsg(no start)"}},
      {"stream started", Starting, {Started("abc")}, Phase::PhaseLive,
       {"live", "abc", "https://example.test/lives/abc", "claude-main", "orvane-abc", "", 0, 0},
       {R"({"type":"phase","phase":"live","streamId":"abc"})"},
       {liveLeft, "tmux kill-session -t orvane-lobby"}, {"UptimeTickMsg"}},
      {"failed start while starting", Starting,
       {types::StreamErrorMsg{errors::New("failed to spawn main pane: \"x\" \\ y")}}, Phase::PhaseWaiting, kFresh,
       {R"({"type":"error","message":"failed to spawn main pane: \"x\" \\ y"})"}, {}, {}},
      {"failed start while waiting", Waiting, {types::StreamErrorMsg{errors::New("e")}}, Phase::PhaseWaiting,
       kFresh, {R"({"type":"error","message":"e"})"}, {}, {}},
      {"start error while live only leaves live", Live, {types::StreamErrorMsg{errors::New("e")}}, Phase::PhaseMenu,
       kFresh, {}, {}, {}},
      {"stop while live runs the stop sequence", LiveTwoPanes, {types::ControlStopMsg{"m", "c", "g", "b"}},
       Phase::PhaseStopping, kFresh, {}, {"stop pid=42 session=orvane-abc id=abc panes=main,pane2 keep=0 texts=m|c|g|b"},
       {"StreamStoppedMsg"}},
      {"stop while waiting quits without contacting anything", Waiting, {types::ControlStopMsg{}},
       Phase::PhaseWaiting, kFresh, {}, {}, {}, true},
      {"stop while starting quits", Starting, {types::ControlStopMsg{}}, Phase::PhaseStarting, kFresh, {}, {}, {},
       true},
      {"stop while stopping waits for the running stop", Stopping, {types::ControlStopMsg{}}, Phase::PhaseStopping,
       kFresh, {}, {}, {}, false},
      {"stream stopped quits", Stopping, {types::StreamStoppedMsg{}}, Phase::PhaseStopping, kFresh, {}, {}, {}, true},
      {"uptime tick while live", Live, {types::UptimeTickMsg{}}, Phase::PhaseLive,
       {"menu", "", "", "", "", "2m5s", 0, 0}, {}, {}, {"UptimeTickMsg"}},
      {"uptime tick while stopping ends the chain", Stopping, {types::UptimeTickMsg{}}, Phase::PhaseStopping, kFresh,
       {}, {}, {}},
      {"uptime tick while waiting ends the chain", Waiting, {types::UptimeTickMsg{}}, Phase::PhaseWaiting, kFresh,
       {}, {}, {}},
      {"viewer count", Waiting, {types::ChatMsgReceived{Chat("viewers", 3)}}, Phase::PhaseWaiting,
       {"menu", "", "", "", "", "", 3, 0}, {}, {}, {}},
      {"other chat messages change nothing", Waiting, {types::ChatMsgReceived{Chat("chat", 7)}},
       Phase::PhaseWaiting, kFresh, {}, {}, {}},
      {"two images before live", Waiting, {types::ImageQueuedMsg{Img("a")}, types::ImageQueuedMsg{Img("b")}},
       Phase::PhaseWaiting, {"menu", "", "", "", "", "", 0, 2}, {},
       {"tmux set-option -t orvane status-right  +1 imgs | LIVE ",
        "tmux set-option -t orvane status-right  +2 imgs | LIVE "},
       {}},
      {"image while live", Live, {types::ImageQueuedMsg{Img("a")}}, Phase::PhaseLive,
       {"menu", "", "", "", "", "", 0, 1}, {}, {"tmux set-option -t orvane-abc status-right  +1 imgs | LIVE "}, {}},
      {"restart message does not restart again", Live, {types::ControlRestartMsg{}}, Phase::PhaseLive, kFresh, {},
       {}, {}},
      {"server changed", Live, {types::ControlServerChangedMsg{"u"}}, Phase::PhaseLive, kFresh, {}, {}, {}},
      {"claude restarted", Live, {types::ClaudeRestartedMsg{errors::New("x")}}, Phase::PhaseLive, kFresh, {}, {},
       {}},
      // F-keys
      {"f2 outside live", Waiting, {types::FKeyActionMsg{"f2"}}, Phase::PhaseWaiting, kFresh, {}, {}, {}},
      {"f4 outside live", Stopping, {types::FKeyActionMsg{"f4"}}, Phase::PhaseStopping, kFresh, {}, {}, {}},
      {"f2 adds the next pane", LiveTwoPanes, {types::FKeyActionMsg{"f2"}}, Phase::PhaseLive, kFresh, {},
       {"spawn orvane-abc abc pane3 Pane 3 status=yes claude="}, {"PaneSpawnedMsg(pane3)"}},
      {"f3 at the first pane", LiveTwoPanes, {types::FKeyActionMsg{"f3"}}, Phase::PhaseLive, kFresh, {}, {}, {}},
      {"f4 moves right", LiveTwoPanes, {types::FKeyActionMsg{"f4"}}, Phase::PhaseLive, kFresh, {}, {"notify pane2"},
       {}, false, 1},
      {"f4 at the last pane", LiveTwoPanesSecondActive, {types::FKeyActionMsg{"f4"}}, Phase::PhaseLive, kFresh, {},
       {}, {}, false, 1},
      {"f3 moves left", LiveTwoPanesSecondActive, {types::FKeyActionMsg{"f3"}}, Phase::PhaseLive, kFresh, {},
       {"notify main"}, {}, false, 0},
      {"f5 with only the main pane", Live, {types::FKeyActionMsg{"f5"}}, Phase::PhaseLive, kFresh, {}, {}, {}},
      {"f5 closes the active pane", LiveTwoPanesSecondActive, {types::FKeyActionMsg{"f5"}}, Phase::PhaseLive, kFresh,
       {}, {"kill 102", "tmux kill-session -t orvane-abc-ttyd-pane2", "tmux kill-window -t orvane-abc:pane2"},
       {"PaneClosedMsg(pane2)"}, false, 1},
      {"f5 without f4 closes the main pane", LiveTwoPanes, {types::FKeyActionMsg{"f5"}}, Phase::PhaseLive, kFresh,
       {}, {"kill 42", "tmux kill-session -t orvane-abc-ttyd-main", "tmux kill-window -t orvane-abc:main"},
       {"PaneClosedMsg(main)"}},
      {"f6, f10 and others are not the state machine's", LiveTwoPanes,
       {types::FKeyActionMsg{"f6"}, types::FKeyActionMsg{"f10"}, types::FKeyActionMsg{"F2"}}, Phase::PhaseLive,
       kFresh, {}, {}, {}},
      {"closing the last pane keeps the index in range", LiveTwoPanesSecondActive,
       {types::PaneClosedMsg{"pane2", std::nullopt}}, Phase::PhaseLive, kFresh, {}, {}, {}, false, 0},
  };
  testsupport::Sandbox sb;  // pane updates look for a session file
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    types::SharedStatus status;
    auto events = status.Subscribe();
    CallLog log;
    Model m = WaitingModel(status);
    m.Cmds = FakeCommands(log);
    m.ResumeStreamID = "R1";
    c.from(m);
    Outcome all;
    for (const Msg& msg : c.msgs) {
      Outcome o = Step(m, msg, log);
      all.calls.insert(all.calls.end(), o.calls.begin(), o.calls.end());
      all.yields.insert(all.yields.end(), o.yields.begin(), o.yields.end());
      all.quit = o.quit;
    }
    EXPECT_EQ(m.Phase, c.wantPhase);
    EXPECT_EQ(View(status), c.wantStatus);
    EXPECT_EQ(Drain(events), c.wantEvents);
    EXPECT_EQ(all.calls, c.wantCalls);
    EXPECT_EQ(all.yields, c.wantYields);
    EXPECT_EQ(all.quit, c.wantQuit);
    EXPECT_EQ(m.ActivePaneIdx, c.wantActive);
  }
}

TEST(Update, StartedTakesTheMainPaneAndStreamValues) {
  types::SharedStatus status;
  CallLog log;
  Model m = WaitingModel(status);
  m.Cmds = FakeCommands(log);
  Starting(m);
  (void)Step(m, Started("xyz"), log);
  EXPECT_EQ(m.StreamID, "xyz");
  EXPECT_EQ(m.TtydPID, 42);
  EXPECT_EQ(m.ClaudeSessionID, "claude-main");
  EXPECT_EQ(m.TmuxSession, "orvane-xyz");
  ASSERT_EQ(m.Panes.size(), 1u);
  EXPECT_EQ(m.Panes[0].PaneId, "main");

  // A start result without a main pane keeps the panes known so far.
  types::StreamStartedMsg again = Started("xyz");
  again.MainPane = {};
  m.Panes.push_back(Pane("pane2", 102));
  (void)Step(m, again, log);
  EXPECT_EQ(m.Panes.size(), 2u);
}

TEST(Update, FailedPaneCreationIsPrintedAndLeavesPanes) {
  types::SharedStatus status;
  CallLog log;
  Model m = WaitingModel(status);
  m.Cmds = FakeCommands(log, types::StreamErrorMsg{errors::New("x")}, "no room");
  Live(m);
  Outcome o = Step(m, types::FKeyActionMsg{"f2"}, log);
  ASSERT_EQ(o.yields, (std::vector<std::string>{"PaneClosedMsg(pane2: no room)"}));
  testing::internal::CaptureStderr();
  (void)m.Update(types::PaneClosedMsg{"pane2", errors::New("no room")});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[pane] close error for pane2: no room\n");
  ASSERT_EQ(m.Panes.size(), 1u);
  EXPECT_EQ(m.Panes[0].PaneId, "main");
}

TEST(Update, ImageQueueKeepsImagesInOrder) {
  types::SharedStatus status;
  CallLog log;
  Model m = WaitingModel(status);
  m.Cmds = FakeCommands(log);
  for (const char* id : {"a1", "b2", "c3"}) (void)m.Update(types::ImageQueuedMsg{Img(id)});
  ASSERT_EQ(m.PendingImages.size(), 3u);
  EXPECT_EQ(m.PendingImages[2].ImageID, "c3");
  EXPECT_EQ(m.ImageApprovals, 3);
}

// f4 then f5 with panes main and pane2: pane2 is closed and gone from the
// model, the status list and the session file; the index is back at 0.
TEST(Update, CloseSecondPaneUpdatesStatusAndSessionFile) {
  testsupport::Sandbox sb;
  types::SharedStatus status;
  status.Panes = std::vector<types::PaneStatus>{{"main", "Main", true}, {"pane2", "Pane 2", true}};
  types::SessionFile sf;
  sf.StreamID = "abc";
  sf.ServerHost = "localhost:3000";
  sf.PID = 1234;
  sf.Panes = {{"main", "claude-main"}, {"pane2", "claude-pane2"}, {"pane2", "dup"}};
  ASSERT_TRUE(session::WriteSessionFile(sf));

  CallLog log;
  Model m = WaitingModel(status);
  m.Cmds = FakeCommands(log);
  LiveTwoPanes(m);
  (void)Step(m, types::FKeyActionMsg{"f4"}, log);
  Cmd close = m.Update(types::FKeyActionMsg{"f5"});
  auto yielded = close.RunHere();
  ASSERT_EQ(yielded.size(), 1u);
  (void)m.Update(yielded[0]);

  ASSERT_EQ(m.Panes.size(), 1u);
  EXPECT_EQ(m.Panes[0].PaneId, "main");
  EXPECT_EQ(m.ActivePaneIdx, 0);
  {
    std::lock_guard<std::mutex> lk(status.Mu);
    ASSERT_TRUE(status.Panes.has_value());
    ASSERT_EQ(status.Panes->size(), 1u);
    EXPECT_EQ((*status.Panes)[0].PaneId, "main");
  }
  auto back = session::ReadSessionFile(*session::SessionFilePath("abc"));
  ASSERT_TRUE(back) << back.error().message;
  ASSERT_EQ(back->Panes.size(), 1u);
  EXPECT_EQ(back->Panes[0].PaneId, "main");
  EXPECT_EQ(back->PID, 1234);
  EXPECT_EQ(back->ServerHost, "localhost:3000");
}

TEST(Update, SpawnedPaneJoinsTheSessionFile) {
  testsupport::Sandbox sb;
  types::SharedStatus status;
  types::SessionFile sf;
  sf.StreamID = "abc";
  sf.PID = 99;
  sf.Panes = {{"main", "claude-main"}};
  ASSERT_TRUE(session::WriteSessionFile(sf));
  CallLog log;
  Model m = WaitingModel(status);
  m.Cmds = FakeCommands(log);
  Live(m);
  (void)m.Update(types::PaneSpawnedMsg{Pane("pane2", 102)});
  ASSERT_EQ(m.Panes.size(), 2u);
  EXPECT_EQ(m.ActivePaneIdx, 0);
  auto back = session::ReadSessionFile(*session::SessionFilePath("abc"));
  ASSERT_TRUE(back);
  ASSERT_EQ(back->Panes.size(), 2u);
  EXPECT_EQ(back->Panes[1].PaneId, "pane2");
  EXPECT_EQ(back->Panes[1].ClaudeSessionID, "claude-pane2");

  // Without a session file nothing is written.
  m.StreamID = "nofile";
  (void)m.Update(types::PaneSpawnedMsg{Pane("pane3", 103)});
  EXPECT_FALSE(util::FileExists(*session::SessionFilePath("nofile")));
}

// The real start refuses a stream id that cannot be part of tmux names and
// paths before it creates anything, and the refusal reaches the event bus.
TEST(Update, DefaultStartIsTheRealOne) {
  testsupport::Sandbox sb;
  types::SharedStatus status;
  Model m = WaitingModel(status);
  m.ResumeStreamID = "it's";
  auto events = status.Subscribe();
  Cmd c = m.Update(types::StartStreamRequestMsg{true, true});
  auto y = c.RunHere();
  ASSERT_EQ(y.size(), 1u);
  const std::string why = R"(invalid stream id \"it's\": only letters, digits, \"-\" and \"_\" are allowed)";
  EXPECT_EQ(Name(y[0]), R"(StreamErrorMsg(invalid stream id "it's": only letters, digits, "-" and "_" are allowed))");
  (void)m.Update(y[0]);
  EXPECT_EQ(Drain(events), (std::vector<std::string>{R"({"type":"phase","phase":"starting"})",
                                                     R"({"type":"error","message":")" + why + R"("})"}));
}

TEST(Update, DefaultSpawnPaneIsTheRealOne) {
  testsupport::Sandbox sb;
  testsupport::Tmux tmux(sb);
  tmux.Run({"new-session", "-d", "-s", "other", "cat"});
  types::SharedStatus status;
  auto spawn = DefaultCommands().SpawnPane("missing", "id", "pane2", "Pane 2", &status, "");
  ASSERT_FALSE(spawn);
  EXPECT_EQ(spawn.error().message.rfind("failed to create tmux window pane2: ", 0), 0u) << spawn.error().message;
  EXPECT_FALSE(status.Panes);
}

TEST(FormatUptime, Table) {
  const std::pair<int, const char*> cases[] = {{0, "0s"},       {45, "45s"},      {60, "1m0s"},   {125, "2m5s"},
                                               {3603, "1h0m3s"}, {86399, "23h59m59s"}, {90000, "25h0m0s"}};
  for (auto [s, want] : cases) EXPECT_EQ(FormatUptime(std::chrono::seconds(s)), want) << s;
}

}  // namespace
}  // namespace orvane::tui
