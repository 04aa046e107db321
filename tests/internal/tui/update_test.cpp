// The state machine as a table: from a state, one or more messages, and what
// the model, the published status, the event bus and the fake commands show
// afterwards. Commands the update issues are run here and now, so the table
// also names what they did and which messages they yielded.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "fakes.h"
#include "internal/protocol/protocol.h"
#include "internal/session/session.h"
#include "internal/tui/model.h"
#include "internal/util/util.h"
#include "support/sandbox.h"

namespace orvane::tui {
namespace {

using types::Phase;

// Gives a message as short text so yields can be compared as strings. A type with no branch here
// comes back as "other", so two such types look the same in a case; add a branch before expecting
// one by name.
std::string Name(const Msg& m) {
  if (auto* p = std::get_if<types::PaneClosedMsg>(&m)) return "PaneClosedMsg(" + p->PaneId + ")";
  // Carries the reason as well as the pane, for example "PaneAddFailedMsg(pane2: no room)".
  if (auto* p = std::get_if<types::PaneAddFailedMsg>(&m)) return "PaneAddFailedMsg(" + p->PaneId + ": " + p->Err.message + ")";
  if (auto* p = std::get_if<types::PaneSpawnedMsg>(&m)) return "PaneSpawnedMsg(" + p->Pane.PaneId + ")";
  // Err is optional here and is read without a check, so a StreamErrorMsg made with nullopt must
  // not be passed to this function.
  if (auto* p = std::get_if<types::StreamErrorMsg>(&m)) return "StreamErrorMsg(" + p->Err->message + ")";
  if (auto* p = std::get_if<types::StreamStartedMsg>(&m)) return "StreamStartedMsg(" + p->StreamID + ")";
  if (auto* p = std::get_if<types::ClaudeRestartedMsg>(&m)) return "ClaudeRestartedMsg(" + p->PaneId + ")";
  if (std::holds_alternative<types::UptimeTickMsg>(m)) return "UptimeTickMsg";
  if (std::holds_alternative<types::StreamStoppedMsg>(m)) return "StreamStoppedMsg";
  return "other";
}

// What one update (and the command it issued) did.
struct Outcome {
  // The order matters: the vector is compared element by element with the wanted list.
  std::vector<std::string> calls;  // fake calls, update first, then the command's
  // Texts from Name, in the order the command yielded them.
  std::vector<std::string> yields;
  // When this is true the command was not run, so yields is empty.
  bool quit = false;
};

// Handles one message as the loop would, but on this thread and for one round: what the command
// yields is named and then dropped. A case that needs the follow-up must list it as its next
// message. That is why a start request whose fake start fails still ends in "starting": the
// StreamErrorMsg is yielded, never handled.
Outcome Step(Model& m, const Msg& msg, CallLog& log) {
  Outcome o;
  Cmd c = m.Update(msg);
  o.quit = c.IsQuit();
  // A quit has no work to run; it is reported through the flag alone.
  if (!o.quit)
    for (const auto& y : c.RunHere()) o.yields.push_back(Name(y));
  // Taken after the command ran, so it holds the calls of both. Take also empties the log, so the
  // next step begins with none of these.
  o.calls = log.Take();
  return o;
}

// Takes what is queued now and stops at the first empty pop. That is enough because the tests
// using it call Update on their own thread, so the events are in the queue by then.
std::vector<std::string> Drain(const queue::QueuePtr<std::string>& q) {
  std::vector<std::string> out;
  while (auto s = q->TryPop()) out.push_back(*s);
  return out;
}

// Model states the cases start from.
void Menu(Model&) {}
// Sets the phase and nothing else: there is no stream id and there are no panes, so the status
// shows an empty id and "null" for the panes.
void Starting(Model& m) { m.Phase = Phase::kStarting; }
// Sets the fields by hand instead of sending a StreamStartedMsg, so no event is published and no
// tmux call is logged before a case's own messages. URL and PinCode are not set; a case that needs
// them gets them from Started or sets them itself.
void Live(Model& m) {
  m.Phase = Phase::kLive;
  m.StreamID = "abc";
  m.TmuxSession = "orvane-abc";
  // The same number as the main pane's pid below, since both stand for one process.
  m.TtydPID = 42;
  m.Panes = {Pane("main", 42)};
  m.ActivePane = "main";
  // 125 seconds is 2 * 60 + 5, which the uptime tick case expects as "2m5s". The clock must be the
  // steady one the start time is kept in.
  m.StartTime = std::chrono::steady_clock::now() - std::chrono::seconds(125);
}
// Live with two panes more, main still active. The pids 102 and 103 follow the fake spawn's rule
// of 100 plus the pane's number, so a "kill 103" in a log points to pane3.
void LiveThreePanes(Model& m) {
  Live(m);
  m.Panes.push_back(Pane("pane2", 102));
  m.Panes.push_back(Pane("pane3", 103));
  // The next free number after pane3. Left out, a pane made by F2 would not get the id pane4 that
  // the numbering case wants.
  m.NextPane = 4;
}
// Built on Live so that the stream id, the session and the main pane are still there, as they are
// while a real stop runs.
void Stopping(Model& m) {
  Live(m);
  m.Phase = Phase::kStopping;
}

// The part of the published status the table compares, flattened to plain values. The cases fill
// it by position, and viewers and images have the same type, so reordering the fields would still
// compile but change what the cases mean.
struct StatusView {
  // panes holds compact JSON text, which is "null" when the status has no pane list.
  std::string phase, streamId, url, uptime, panes;
  int64_t viewers, images;
  bool operator==(const StatusView&) const = default;
};
// Lets a failed EXPECT_EQ print the fields by name; without it the test library would fall back to
// printing raw bytes.
std::ostream& operator<<(std::ostream& os, const StatusView& s) {
  return os << "{phase=" << s.phase << " id=" << s.streamId << " url=" << s.url << " uptime=" << s.uptime
            << " panes=" << s.panes << " viewers=" << s.viewers << " images=" << s.images << "}";
}
// Reads the snapshot once, so the values belong to the same moment.
StatusView View(types::SharedStatus& st) {
  types::StatusView v = st.Snapshot();
  // The values must stand in the order in which StatusView declares its fields.
  return {std::string(types::PhaseText(v.Phase)), v.StreamID, v.URL, v.Uptime,
          jsonutil::Compact(types::ToJson(v.Panes)), v.Viewers, v.PendingImages};
}
// Compared as text, so the key order and the lack of spaces must match the compact JSON exactly.
const char kMainOnly[] = R"([{"paneId":"main","name":"Main","active":true}])";
// The argument is a position from 0: ThreePanes(0) marks main active, 1 pane2 and 2 pane3. A
// number outside that range marks none.
std::string ThreePanes(int active) {
  auto a = [&](int i) { return i == active ? "true" : "false"; };
  return std::string(R"([{"paneId":"main","name":"Main","active":)") + a(0) +
         R"(},{"paneId":"pane2","name":"Pane 2","active":)" + a(1) +
         R"(},{"paneId":"pane3","name":"Pane 3","active":)" + a(2) + "}]";
}

// One row of the table. The messages go to one model in turn, and the status is looked at once,
// after the last of them. wantQuit has a default, so a row may leave it out.
struct Case {
  const char* name;
  // Runs after the fakes and the server host are set, so it may override them.
  std::function<void(Model&)> from;
  std::vector<Msg> msgs;
  StatusView wantStatus;
  // Over all messages too, as the bus is drained once at the end.
  std::vector<std::string> wantEvents;
  std::vector<std::string> wantCalls;   // over all messages
  std::vector<std::string> wantYields;  // over all messages
  bool wantQuit = false;                // of the last message
};

// Leaves the other fields at their defaults; the cases look at nothing but how type and count are
// handled.
types::ChatMsg Chat(const std::string& type, int64_t count) {
  types::ChatMsg c;
  c.Type = type;
  c.Count = count;
  return c;
}
// The status counts queued images, so the data, caption and number are fillers: two of these give
// images=2.
types::PendingImage Img(const std::string& id) { return types::PendingImage{id, "data:x", "cap", 1}; }
// The watch on the stream's session reports its current window.
types::CurrentWindowMsg Seen(const std::string& window) { return {window}; }
types::FKeyActionMsg Key(const std::string& key) { return {key}; }

// Runs each row on a model of its own and compares five things: the status, the bus events, the
// fake calls, the yielded messages and whether the last message quit.
TEST(Update, Table) {
  // Join puts one space between arguments and the option's value begins with a space itself, hence
  // the two spaces after status-left. The trailing space also belongs to the value.
  const std::string liveLeft = "tmux set-option -t =orvane-abc: status-left  🔴 TOLVERN LIVE  /lives/abc ";
  const StatusView menu{"menu", "", "", "", "null", 0, 0};
  // The URL is empty because Live sets none, and the uptime is empty until a tick fills it.
  const StatusView live{"live", "abc", "", "", kMainOnly, 0, 0};
  const StatusView live3{"live", "abc", "", "", ThreePanes(0), 0, 0};
  // The position is counted as in ThreePanes, so live3At(2) has pane3 active.
  auto live3At = [&](int active) { return StatusView{"live", "abc", "", "", ThreePanes(active), 0, 0}; };
  const StatusView stopping{"stopping", "abc", "", "", kMainOnly, 0, 0};
  // Yields are not fed back, which shapes several rows. With F2 pressed twice, pane2 is spawned at
  // once while pane3 waits; the row then hands in pane2's PaneSpawnedMsg itself, and only that
  // starts pane3's spawn, so pane3 is not in the wanted status. With F5 in pane3, tmux is told to
  // show pane2, but pane3 stays the active pane in the status, because neither PaneClosedMsg nor a
  // report from the watch follows.
  const Case cases[] = {
      {"start request in the menu", Menu, {types::StartStreamRequestMsg{false, false, "c0ffee", {}}},
       {"starting", "", "", "", "null", 0, 0}, {R"({"type":"phase","phase":"starting"})"},
       {"start share=0 resume=R1 claude=c0ffee host=server.test"}, {"StreamErrorMsg(no start)"}},
      {"a second start while live is refused and changes nothing", Live, {types::StartStreamRequestMsg{true, true}},
       live, {}, {}, {}},
      {"stream started", Starting, {Started("abc")}, {"live", "abc", "https://example.test/lives/abc", "", kMainOnly, 0, 0},
       {R"({"type":"pane_added","paneId":"main","name":"Main"})", R"({"type":"phase","phase":"live","streamId":"abc"})"},
       {liveLeft, "tmux kill-session -t =orvane-lobby:"}, {"UptimeTickMsg"}},
      {"failed start", Starting, {types::StreamErrorMsg{errors::New("failed to spawn main pane: \"x\"")}}, menu,
       {R"({"type":"error","message":"failed to spawn main pane: \"x\""})"}, {}, {}},
      {"a start error outside a start is stale", Live, {types::StreamErrorMsg{errors::New("e")}}, live, {}, {}, {}},
      {"stop while live runs the stop sequence", LiveThreePanes, {types::ControlStopMsg{"m", "c", "g", "b", {}}},
       {"stopping", "abc", "", "", ThreePanes(0), 0, 0}, {R"({"type":"phase","phase":"stopping"})"},
       {"stop pid=42 session=orvane-abc id=abc panes=main,pane2,pane3 keep=0 texts=m|c|g|b"}, {"StreamStoppedMsg"}},
      {"stop in the menu quits without contacting anything", Menu, {types::ControlStopMsg{}}, menu, {}, {}, {}, true},
      {"stop while starting waits for the start, then stops its stream", Starting,
       {types::ControlStopMsg{"bye", "", "", "", {}}, Started("abc")}, {"stopping", "abc", "https://example.test/lives/abc", "", kMainOnly, 0, 0},
       {R"({"type":"pane_added","paneId":"main","name":"Main"})", R"({"type":"phase","phase":"live","streamId":"abc"})"},
       {"stop pid=42 session=orvane-abc id=abc panes=main keep=0 texts=bye|||"}, {"StreamStoppedMsg"}},
      {"stop while starting, then a failed start, quits", Starting,
       {types::ControlStopMsg{}, types::StreamErrorMsg{errors::New("e")}}, menu,
       {R"({"type":"error","message":"e"})"}, {}, {}, true},
      {"stop while stopping waits for the running stop", Stopping, {types::ControlStopMsg{}}, stopping, {}, {}, {}},
      {"stream stopped quits", Stopping, {types::StreamStoppedMsg{}}, stopping, {}, {}, {}, true},
      {"uptime tick while live", Live, {types::UptimeTickMsg{}}, {"live", "abc", "", "2m5s", kMainOnly, 0, 0}, {}, {},
       {"UptimeTickMsg"}},
      {"uptime tick while stopping ends the chain", Stopping, {types::UptimeTickMsg{}}, stopping, {}, {}, {}},
      {"viewer count", Menu, {types::ChatMsgReceived{Chat("viewers", 3)}}, {"menu", "", "", "", "null", 3, 0}, {}, {},
       {}},
      {"other chat messages change nothing", Menu, {types::ChatMsgReceived{Chat("chat", 7)}}, menu, {}, {}, {}},
      // With no stream there is no session to show the count on, and no
      // prefix of a name may stand in for one.
      {"two images before live touch no tmux session", Menu,
       {types::ImageQueuedMsg{Img("a")}, types::ImageQueuedMsg{Img("b")}}, {"menu", "", "", "", "null", 0, 2}, {}, {},
       {}},
      {"image while live", Live, {types::ImageQueuedMsg{Img("a")}}, {"live", "abc", "", "", kMainOnly, 0, 1}, {},
       {"tmux set-option -t =orvane-abc: status-right  +1 imgs | LIVE "}, {}},
      // F-keys.
      {"f2 outside live", Menu, {types::FKeyActionMsg{"f2"}}, menu, {}, {}, {}},
      // F10 stops a broadcast; the lobby has none, and quits with its menu.
      {"f10 in the menu does nothing and does not quit", Menu, {Key("f10")}, menu, {}, {}, {}},
      {"f10 while live runs the stop sequence", LiveThreePanes, {Key("f10")},
       {"stopping", "abc", "", "", ThreePanes(0), 0, 0}, {R"({"type":"phase","phase":"stopping"})"},
       {"stop pid=42 session=orvane-abc id=abc panes=main,pane2,pane3 keep=0 texts=|||"}, {"StreamStoppedMsg"}},
      {"f10 while starting stops the stream once started", Starting, {Key("f10"), Started("abc")},
       {"stopping", "abc", "https://example.test/lives/abc", "", kMainOnly, 0, 0},
       {R"({"type":"pane_added","paneId":"main","name":"Main"})", R"({"type":"phase","phase":"live","streamId":"abc"})"},
       {"stop pid=42 session=orvane-abc id=abc panes=main keep=0 texts=|||"}, {"StreamStoppedMsg"}},
      {"f10 while stopping changes nothing", Stopping, {Key("f10")}, stopping, {}, {}, {}},
      // Both ids are taken at once; the panes are made one after the other.
      {"f2 twice quickly makes pane2, then pane3", Live,
       {types::FKeyActionMsg{"f2"}, types::FKeyActionMsg{"f2"}, types::PaneSpawnedMsg{Pane("pane2", 102)}},
       {"live", "abc", "", "", R"([{"paneId":"main","name":"Main","active":false},{"paneId":"pane2","name":"Pane 2","active":true}])", 0, 0},
       {R"({"type":"pane_added","paneId":"pane2","name":"Pane 2"})"},
       {"spawn orvane-abc abc pane2 Pane 2 claude=", "notify pane2", "spawn orvane-abc abc pane3 Pane 3 claude="},
       {"PaneSpawnedMsg(pane2)", "PaneSpawnedMsg(pane3)"}},
      {"f2 after a pane was closed never reuses its id", LiveThreePanes,
       {types::PaneClosedMsg{"pane3"}, types::FKeyActionMsg{"f2"}},
       {"live", "abc", "", "", R"([{"paneId":"main","name":"Main","active":true},{"paneId":"pane2","name":"Pane 2","active":false}])", 0, 0}, {},
       {"spawn orvane-abc abc pane4 Pane 4 claude="}, {"PaneSpawnedMsg(pane4)"}},
      // The window the owner looks at, as the watch reports it.
      {"an agent window shown is the active pane, and the server hears of it", LiveThreePanes, {Seen("pane2")},
       live3At(1), {}, {"notify pane2"}, {}},
      {"the same window again says nothing", LiveThreePanes, {Seen("main")}, live3, {}, {}, {}},
      {"a screen window keeps the agent pane the owner came from", LiveThreePanes, {Seen("pane3"), Seen("help")},
       live3At(2), {}, {"notify pane3"}, {}},
      {"a window shown before live changes nothing", Starting, {Seen("main")},
       {"starting", "", "", "", "null", 0, 0}, {}, {}, {}},
      // The keys act on the active pane without asking tmux.
      {"f4 moves to the next agent pane and says so", LiveThreePanes, {Key("f4")}, live3At(1), {},
       {"notify pane2", "tmux select-window -t =orvane-abc:=pane2"}, {}},
      {"f3 at the first pane stays", LiveThreePanes, {Key("f3")}, live3, {},
       {"tmux select-window -t =orvane-abc:=main"}, {}},
      {"f4 follows a window the owner chose with tmux's keys", LiveThreePanes, {Seen("pane2"), Key("f4")},
       live3At(2), {}, {"notify pane2", "notify pane3", "tmux select-window -t =orvane-abc:=pane3"}, {}},
      {"f5 in pane3 closes pane3 only, showing pane2 first", LiveThreePanes, {Seen("pane3"), Key("f5")}, live3At(2), {},
       {"notify pane3", "tmux select-window -t =orvane-abc:=pane2", "kill 103", "tmux kill-session -t =orvane-abc-ttyd-pane3:", "tmux kill-window -t =orvane-abc:=pane3"},
       {"PaneClosedMsg(pane3)"}},
      {"f5 twice closes the pane once", LiveThreePanes, {Seen("pane3"), Key("f5"), Key("f5")}, live3At(2), {},
       {"notify pane3", "tmux select-window -t =orvane-abc:=pane2", "kill 103", "tmux kill-session -t =orvane-abc-ttyd-pane3:", "tmux kill-window -t =orvane-abc:=pane3"},
       {"PaneClosedMsg(pane3)"}},
      {"f5 in main closes nothing", LiveThreePanes, {Seen("pane2"), Seen("main"), Key("f5")}, live3, {},
       {"notify pane2", "notify main"}, {}},
      {"f5 from the help screen closes the active pane", LiveThreePanes,
       {Key("f4"), Seen("help"), Key("f5")}, live3At(1), {},
       {"notify pane2", "tmux select-window -t =orvane-abc:=pane2", "tmux select-window -t =orvane-abc:=main", "kill 102",
        "tmux kill-session -t =orvane-abc-ttyd-pane2:", "tmux kill-window -t =orvane-abc:=pane2"},
       {"PaneClosedMsg(pane2)"}},
      {"f6 in pane2 restarts pane2's agent", LiveThreePanes, {Seen("pane2"), Key("f6")}, live3At(1), {},
       {"notify pane2", "restart orvane-abc pane2 resume=1 claude=claude-pane2"}, {"ClaudeRestartedMsg(pane2)"}},
      {"restart_claude restarts the current pane's agent", LiveThreePanes,
       {Seen("pane3"), types::RestartAgentMsg{false}}, live3At(2), {},
       {"notify pane3", "restart orvane-abc pane3 resume=0 claude=claude-pane3"}, {"ClaudeRestartedMsg(pane3)"}},
      {"closing the active pane shows the one before it", LiveThreePanes,
       {Seen("pane3"), types::PaneClosedMsg{"pane3"}}, {"live", "abc", "", "", R"([{"paneId":"main","name":"Main","active":false},{"paneId":"pane2","name":"Pane 2","active":true}])", 0, 0}, {},
       {"notify pane3", "notify pane2", "tmux select-window -t =orvane-abc:=pane2"},
       {}},
      // The watch may show a new window before its pane is done.
      {"a new pane shown before it was done is active", Live,
       {Seen("pane2"), types::PaneSpawnedMsg{Pane("pane2", 102)}},
       {"live", "abc", "", "", R"([{"paneId":"main","name":"Main","active":false},{"paneId":"pane2","name":"Pane 2","active":true}])", 0, 0},
       {R"({"type":"pane_added","paneId":"pane2","name":"Pane 2"})"}, {"notify pane2"}, {}},
      {"a new pane the owner left before it was done is not", Live,
       {Seen("pane2"), Seen("main"), types::PaneSpawnedMsg{Pane("pane2", 102)}},
       {"live", "abc", "", "", R"([{"paneId":"main","name":"Main","active":true},{"paneId":"pane2","name":"Pane 2","active":false}])", 0, 0},
       {R"({"type":"pane_added","paneId":"pane2","name":"Pane 2"})"}, {}, {}},
      {"a new pane is the active one", Live, {types::PaneSpawnedMsg{Pane("pane2", 102)}},
       {"live", "abc", "", "", R"([{"paneId":"main","name":"Main","active":false},{"paneId":"pane2","name":"Pane 2","active":true}])", 0, 0},
       {R"({"type":"pane_added","paneId":"pane2","name":"Pane 2"})"}, {"notify pane2"}, {}},
      {"a pane that arrives after the stop began is closed", Stopping, {types::PaneSpawnedMsg{Pane("pane2", 102)}},
       stopping, {}, {"kill 102", "tmux kill-session -t =orvane-abc-ttyd-pane2:", "tmux kill-window -t =orvane-abc:=pane2"},
       {"PaneClosedMsg(pane2)"}},
  };
  testsupport::Sandbox sb;  // pane updates look for a session file
  for (const Case& c : cases) {
    // Adds the row's name to a failure, which would otherwise point at the same few lines for
    // every row.
    SCOPED_TRACE(c.name);
    // Status, bus, log and model are new for each row, so no row depends on the one before it.
    types::SharedStatus status;
    // Subscribed before the first message, so that message's events are in the queue too.
    auto events = status.Subscribe();
    CallLog log;
    // Must be declared after log: its runner writes to log, and locals are destroyed in reverse
    // order, so the former runner is back before the log is gone.
    TmuxToLog tmuxLog(log);
    Model m = WaitingModel(status);
    m.Cmds = FakeCommands(log);
    // This and the host below turn up in the logged start as "resume=R1" and "host=server.test",
    // which shows that the request takes them from the model.
    m.ResumeStreamID = "R1";
    m.ServerHost = "server.test";
    // Comes after the fakes are in place and before the first message. What it sets reaches the
    // status with the next Update.
    c.from(m);
    Outcome all;
    for (const Msg& msg : c.msgs) {
      Outcome o = Step(m, msg, log);
      all.calls.insert(all.calls.end(), o.calls.begin(), o.calls.end());
      all.yields.insert(all.yields.end(), o.yields.begin(), o.yields.end());
      // Overwritten, not combined, so an earlier quit would not count. In the row where a stop is
      // followed by a failed start, the first message gives false and the second true.
      all.quit = o.quit;
    }
    EXPECT_EQ(View(status), c.wantStatus);
    EXPECT_EQ(Drain(events), c.wantEvents);
    EXPECT_EQ(all.calls, c.wantCalls);
    EXPECT_EQ(all.yields, c.wantYields);
    EXPECT_EQ(all.quit, c.wantQuit);
    // Exactly one pane is active whenever there are panes.
    auto panes = status.Snapshot().Panes;
    // The list is absent in the menu and before a start is done, so the rule is checked only where
    // there are panes.
    if (panes && !panes->empty()) {
      EXPECT_EQ(std::count_if(panes->begin(), panes->end(), [](const types::PaneStatus& p) { return p.Active; }), 1);
    }
  }
}

// Start and stop requests are answered: a start only in the menu.
TEST(Update, StartAndStopAreAnswered) {
  types::SharedStatus status;
  CallLog log;
  TmuxToLog tmuxLog(log);
  Model m = WaitingModel(status);
  m.Cmds = FakeCommands(log);
  // Sends a request with a fresh verdict and returns what came of it. A pointer to the verdict is
  // kept here so it can be read after the message was handed over.
  auto ask = [&](auto msg) {
    msg.Answer = std::make_shared<types::Verdict>();
    auto v = msg.Answer;
    (void)m.Update(msg);
    // A wait of zero: the answer has to be given inside Update, not by the command, which is
    // dropped unrun.
    auto answer = v->WaitFor(std::chrono::milliseconds(0));
    // Two layers are unpacked: no outer value means nobody answered, and an outer value with no
    // text inside means accepted. A text is the reason for the refusal.
    return answer ? answer->value_or("accepted") : std::string("no answer");
  };
  EXPECT_EQ(ask(types::StartStreamRequestMsg{}), "accepted");
  // The first start's command was never run, so the model is still in the starting phase.
  EXPECT_EQ(ask(types::StartStreamRequestMsg{}), "a stream is already starting");
  // Puts the model in the live phase by hand, in place of the message a finished start would send.
  Live(m);
  EXPECT_EQ(ask(types::StartStreamRequestMsg{}), "a stream is already live");
  EXPECT_EQ(ask(types::ControlStopMsg{}), "accepted");
  // From the moment the stop is accepted the status says so.
  EXPECT_EQ(status.Snapshot().Phase, Phase::kStopping);
  // The stop's command was dropped, so no StreamStoppedMsg comes and the phase remains stopping.
  EXPECT_EQ(ask(types::StartStreamRequestMsg{}), "a stream is already stopping");
}

// A server change moves every relay and the chat: each connection is closed
// once the new host is published, so each reconnects there.
// A live model of three panes on host, with logging fakes and its own status.
struct LiveModel {
  // Declared first because the model is built from it and reports to it, so it has to be there
  // before the model and go after it.
  types::SharedStatus status;
  CallLog log;
  // Needs log to exist when it is made and to outlive it, so the order of these two members must
  // stay.
  TmuxToLog tmuxLog{log};
  Model m = WaitingModel(status);
  explicit LiveModel(const std::string& host) {
    m.Cmds = FakeCommands(log);
    m.ServerHost = host;
    // Fills the fields directly, so the log is still empty when a test begins.
    LiveThreePanes(m);
  }
};

// Connects three relays and the chat, changes the server, and checks that the four connections
// were closed, that the viewer URL and the session file name the new host, and how connections
// arriving afterwards are treated.
TEST(Update, ServerChangeMovesEveryRelayAndTheChat) {
  testsupport::Sandbox sb;
  types::SessionFile sf;
  sf.StreamID = "abc";
  sf.ServerHost = "old.test";
  // The file must exist with the old host first, so that reading the new one back shows the change
  // rewrote it.
  ASSERT_TRUE(session::WriteSessionFile(sf));
  LiveModel live("old.test");
  types::SharedStatus& status = live.status;
  Model& m = live.m;
  std::vector<std::string> closed;
  auto conn = [&](const std::string& name) {
    return std::make_shared<types::ConnHandle>(types::ConnHandle{[&closed, name, &status] {
      // Closed only after the new host is there to be read.
      closed.push_back(name + "@" + status.Snapshot().ServerHost);
    }});
  };
  // The last field is the server that was dialled. It equals the model's host, so these
  // connections are kept.
  for (const char* p : {"main", "pane2", "pane3"}) (void)m.Update(types::RelayConnectedMsg{p, conn(p), "old.test"});
  (void)m.Update(types::ChatConnectedMsg{conn("chat"), "old.test"});
  ASSERT_TRUE(closed.empty());

  (void)m.Update(types::ServerChangeMsg{"new.test:8443"});
  // Sorted because the order in which the connections are closed is not part of the rule.
  std::sort(closed.begin(), closed.end());
  EXPECT_EQ(closed, (std::vector<std::string>{"chat@new.test:8443", "main@new.test:8443", "pane2@new.test:8443",
                                              "pane3@new.test:8443"}));
  // Live left the URL empty, so this value can only have been built during the change, from the
  // new host and the stream id.
  EXPECT_EQ(status.Snapshot().URL, protocol::BuildViewerURL("new.test:8443", "abc"));
  auto back = session::ReadSessionFile(*session::SessionFilePath("abc"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ServerHost, "new.test:8443");

  // A relay that dialled the old server just before the change is moved too.
  closed.clear();
  (void)m.Update(types::RelayConnectedMsg{"pane2", conn("late"), "old.test"});
  // The host dialled no longer matches the current one, so the connection is closed on arrival.
  // Kept, it would leave pane2 on the old server.
  EXPECT_EQ(closed, (std::vector<std::string>{"late@new.test:8443"}));
  (void)m.Update(types::RelayConnectedMsg{"pane2", conn("fresh"), "new.test:8443"});
  // Still the one entry from before: a connection to the current host is not closed.
  EXPECT_EQ(closed.size(), 1u);
}

// The relays report losing the server and getting it back; the status names
// the panes away, in the panes' order, and forgets a closed pane. Drops the
// metadata queues counted are added up.
TEST(Update, RelaysAwayFromTheServerAreShownUntilTheyAreBack) {
  // Follows the list of panes away from the server through losses, returns, a closed pane and one
  // not yet made, then checks the count of dropped metadata.
  LiveModel live("srv.test");
  types::SharedStatus& status = live.status;
  Model& m = live.m;
  // Room for two entries, small enough for the offers further down to overflow it.
  for (auto& p : m.Panes) p.MetaCh = queue::Make<std::string>(2);
  auto away = [&] { return status.Snapshot().Reconnecting; };
  // Its close does nothing, as this test looks at the status and not at what is closed.
  auto conn = [] { return std::make_shared<types::ConnHandle>(types::ConnHandle{[] {}}); };
  using Ids = std::vector<std::string>;

  (void)m.Update(types::RelayDownMsg{"pane3"});
  (void)m.Update(types::RelayDownMsg{"main"});
  (void)m.Update(types::RelayDownMsg{"main"});
  // pane3 was reported first and main twice, yet main comes first and is listed once.
  EXPECT_EQ(away(), (Ids{"main", "pane3"}));
  // A connection to a server other than the current one does not count.
  (void)m.Update(types::RelayConnectedMsg{"main", conn(), "old.test"});
  EXPECT_EQ(away(), (Ids{"main", "pane3"}));
  (void)m.Update(types::RelayConnectedMsg{"main", conn(), "srv.test"});
  // The host now matches the model's, so main counts as back.
  EXPECT_EQ(away(), (Ids{"pane3"}));
  (void)m.Update(types::PaneClosedMsg{"pane3"});
  EXPECT_EQ(away(), Ids{});
  // A relay of a pane still being made is shown once the pane is there.
  (void)m.Update(types::RelayDownMsg{"pane4"});
  // The report is remembered although pane4 is not among the panes yet; the status lists only
  // panes that are there.
  EXPECT_EQ(away(), Ids{});
  (void)m.Update(types::PaneSpawnedMsg{Pane("pane4", 104)});
  // No second report was sent: the one made before the pane existed is shown as soon as it does.
  EXPECT_EQ(away(), (Ids{"pane4"}));

  EXPECT_EQ(status.Snapshot().MetadataDropped, 0u);
  // Five offers to a queue that holds two, with nobody reading, drop three. The single offer to
  // pane2's queue below fits and drops none.
  for (int i = 0; i < 5; ++i) types::OfferMetadata(m.Panes[0].MetaCh, "m" + std::to_string(i));
  types::OfferMetadata(m.Panes[1].MetaCh, "x");
  (void)m.Update(types::UptimeTickMsg{});
  // 3 from main and 0 from pane2. The offers went straight to the queues, past the model, so it
  // took an update, here the tick, to bring the sum into the status.
  EXPECT_EQ(status.Snapshot().MetadataDropped, 3u);
  // After the stop began a relay going down is no news.
  Stopping(m);
  // pane4 was still marked as away. Emptied, the list can hold only what the next message puts
  // there.
  m.Reconnecting.clear();
  (void)m.Update(types::RelayDownMsg{"main"});
  EXPECT_EQ(away(), Ids{});
}

// A terminal server that ended on its own: the pane is shown off the air and
// its pid is forgotten before the zombie is reaped, so neither the close nor
// the stop can kill by it later. One killed by a close or the stop is not news.
TEST(Update, ATerminalServerThatEndedFailsItsPaneVisibly) {
  // Covers a terminal that ends unasked, in a side pane and in the main one, and then two ends
  // that were asked for, by closing the pane and by stopping the stream.
  LiveModel live("srv.test");
  types::SharedStatus& status = live.status;
  CallLog& log = live.log;
  Model& m = live.m;
  (void)m.Update(types::RelayDownMsg{"pane2"});
  ASSERT_EQ(status.Snapshot().Reconnecting, std::vector<std::string>{"pane2"});

  // Goes through Step and not plain Update, because the kill is done by the command and would not
  // be logged if it were dropped.
  auto out = Step(m, types::PaneTerminalEndedMsg{"pane2"}, log);
  EXPECT_EQ(out.calls, std::vector<std::string>{"kill 102"});  // the reaping
  EXPECT_EQ(status.Snapshot().Failed, std::vector<std::string>{"pane2"});
  // A failed pane leaves the list of those reconnecting, so it is not shown in both states.
  EXPECT_TRUE(status.Snapshot().Reconnecting.empty());
  // Panes[1] is pane2. Zero stands for no process.
  EXPECT_EQ(m.Panes[1].TtydPID, 0);
  // Its relay's last word changes nothing.
  (void)m.Update(types::RelayDownMsg{"pane2"});
  EXPECT_TRUE(status.Snapshot().Reconnecting.empty());
  // The main pane's pid is also the stream's.
  out = Step(m, types::PaneTerminalEndedMsg{"main"}, log);
  EXPECT_EQ(out.calls, std::vector<std::string>{"kill 42"});
  // The stream's own copy of the pid has to be cleared along with the pane's, or the stop would
  // still pass 42 on.
  EXPECT_EQ(m.TtydPID, 0);
  // Listed in the order of the panes, although pane2 failed first.
  EXPECT_EQ(status.Snapshot().Failed, (std::vector<std::string>{"main", "pane2"}));

  // Closing pane3 (F5 on it): its ended terminal is the close's to reap.
  LiveModel other("srv.test");
  // While this second model lives, tmux calls go to its log. It is destroyed before the first one,
  // which puts the first one's runner back.
  Model& c = other.m;
  // Set by hand and not by a window report, so no notice is logged.
  c.ActivePane = "pane3";
  // Step only names the PaneClosedMsg it gets, so the model still has pane3 when the news of its
  // ended terminal arrives, just as during a close under way.
  out = Step(c, types::FKeyActionMsg{"f5"}, other.log);
  EXPECT_NE(std::find(out.calls.begin(), out.calls.end(), "kill 103"), out.calls.end()) << Join(out.calls, ", ");
  out = Step(c, types::PaneTerminalEndedMsg{"pane3"}, other.log);
  // A second kill here could hit a process that has since been given the same pid.
  EXPECT_TRUE(out.calls.empty());
  EXPECT_TRUE(other.status.Snapshot().Failed.empty());
  Stopping(c);
  out = Step(c, types::PaneTerminalEndedMsg{"main"}, other.log);
  // Stopping put main back with pid 42, and still nothing is killed: ending that process belongs
  // to the stop.
  EXPECT_TRUE(out.calls.empty());
}

// Checks that the model takes its stream, session and first pane from the start's result, and
// numbers new panes from where the resumed stream left off.
TEST(Update, StartedTakesTheMainPaneAndTheResumedNumbering) {
  types::SharedStatus status;
  CallLog log;
  TmuxToLog tmuxLog(log);
  Model m = WaitingModel(status);
  m.Cmds = FakeCommands(log);
  Starting(m);
  auto started = Started("xyz");
  // Larger than the pane count suggests, so that the source of the next id can be told apart.
  started.NextPane = 7;
  (void)m.Update(started);
  EXPECT_EQ(m.StreamID, "xyz");
  EXPECT_EQ(m.TtydPID, 42);
  // The session name is derived from the stream id by putting "orvane-" in front.
  EXPECT_EQ(m.TmuxSession, "orvane-xyz");
  EXPECT_EQ(m.ActivePane, "main");
  ASSERT_EQ(m.Panes.size(), 1u);
  (void)log.Take();
  // Update only returns the command; the spawn happens in RunHere. The log was emptied just
  // before, so the start's own tmux calls are not in the comparison.
  Cmd add = m.Update(types::FKeyActionMsg{"f2"});
  (void)add.RunHere();
  // Numbering by the panes present would have given pane2; the 7 comes from the start's result.
  EXPECT_EQ(log.Take(), (std::vector<std::string>{"spawn orvane-xyz xyz pane7 Pane 7 claude="}));
}

TEST(Update, FailedPaneCreationIsPrintedAndLeavesPanes) {
  types::SharedStatus status;
  CallLog log;
  TmuxToLog tmuxLog(log);
  Model m = WaitingModel(status);
  // The last argument makes each spawn fail with that text. The start result is a filler, as the
  // test begins live.
  m.Cmds = FakeCommands(log, types::StreamErrorMsg{errors::New("x")}, "no room");
  Live(m);
  Outcome o = Step(m, types::FKeyActionMsg{"f2"}, log);
  // Stops the test here if the failure was not yielded, since the message is then handed in by
  // hand below.
  ASSERT_EQ(o.yields, (std::vector<std::string>{"PaneAddFailedMsg(pane2: no room)"}));
  // Starts after Step, so what is compared is what handling the message prints. It must be paired
  // with GetCapturedStderr, because the test library allows one capture at a time.
  testing::internal::CaptureStderr();
  (void)m.Update(types::PaneAddFailedMsg{"pane2", errors::New("no room")});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[pane] failed to add pane2: no room\n");
  // The failed pane2 was not added, and main is untouched.
  ASSERT_EQ(m.Panes.size(), 1u);
  EXPECT_EQ(m.Panes[0].PaneId, "main");
}

// Pane ids taken and panes closed reach the session file, so a resumed
// stream continues the numbering and lists only the panes that are there.
TEST(Update, PanesAndTheirNumberingReachTheSessionFile) {
  // Keeps the session file this test writes and reads away from the user's own.
  testsupport::Sandbox sb;
  types::SharedStatus status;
  types::SessionFile sf;
  sf.StreamID = "abc";
  // A value the model does not hold, there to show at the end that updates change their own fields
  // and leave the rest of the file alone.
  sf.PID = 1234;
  sf.Panes = {{"main", "claude-main"}};
  ASSERT_TRUE(session::WriteSessionFile(sf));
  CallLog log;
  TmuxToLog tmuxLog(log);
  Model m = WaitingModel(status);
  m.Cmds = FakeCommands(log);
  Live(m);
  // Unlike in Step, what the command yields is handed back, so pane2 and then pane3 really join
  // the model before the close.
  for (int i = 0; i < 2; ++i) {
    Cmd add = m.Update(types::FKeyActionMsg{"f2"});
    for (const auto& y : add.RunHere()) (void)m.Update(y);
  }
  (void)m.Update(types::PaneClosedMsg{"pane2"});
  auto back = session::ReadSessionFile(*session::SessionFilePath("abc"));
  ASSERT_TRUE(back);
  // Ids 2 and 3 were taken, so 4 is next, and closing pane2 does not give its number back.
  EXPECT_EQ(back->NextPane, 4);
  ASSERT_EQ(back->Panes.size(), 2u);
  // With pane2 gone, the pane after main is pane3.
  EXPECT_EQ(back->Panes[1].PaneId, "pane3");
  // The id came from the fake spawn, so it travelled from the spawn's result through the model to
  // the file.
  EXPECT_EQ(back->Panes[1].ClaudeSessionID, "claude-pane3");
  EXPECT_EQ(back->PID, 1234);
}

// The real start refuses a stream id that cannot be part of tmux names and
// paths before it creates anything, and the refusal reaches the event bus.
TEST(Update, DefaultStartIsTheRealOne) {
  // The real commands are in use here, so files they might touch must lie in the sandbox.
  testsupport::Sandbox sb;
  types::SharedStatus status;
  // Cmds is left as WaitingModel set it; with the fakes in place this test would prove nothing.
  Model m = WaitingModel(status);
  // The apostrophe is outside the allowed characters, so the start ends before it needs tmux or a
  // server.
  m.ResumeStreamID = "it's";
  auto events = status.Subscribe();
  Cmd c = m.Update(types::StartStreamRequestMsg{true, true});
  auto y = c.RunHere();
  ASSERT_EQ(y.size(), 1u);
  // The quotes are escaped because this text is placed inside an event's JSON. The check below it
  // compares the same message unescaped.
  const std::string why = R"(invalid stream id \"it's\": only letters, digits, \"-\" and \"_\" are allowed)";
  EXPECT_EQ(Name(y[0]), R"(StreamErrorMsg(invalid stream id "it's": only letters, digits, "-" and "_" are allowed))");
  (void)m.Update(y[0]);
  // The phase event comes first although the start is refused, since the check belongs to the
  // command, which runs after the update.
  EXPECT_EQ(Drain(events), (std::vector<std::string>{R"({"type":"phase","phase":"starting"})",
                                                     R"({"type":"error","message":")" + why + R"("})"}));
}

// A start that fails goes back to the menu with its reason in the status
// (what the info screen shows in the lobby) until the next start, which
// clears it whether it ends well or not.
TEST(Update, AFailedStartsReasonStaysInTheStatusUntilTheNextStart) {
  types::SharedStatus status;
  CallLog log;
  TmuxToLog tmuxLog(log);
  Model m = WaitingModel(status);
  m.Cmds = FakeCommands(log);
  auto startError = [&] {
    auto j = types::StatusJSON(status.Snapshot());
    return j.contains("startError") ? j["startError"].get<std::string>() : "<none>";
  };
  EXPECT_EQ(startError(), "<none>");
  (void)m.Update(types::StartStreamRequestMsg{true, true});
  (void)m.Update(types::StreamErrorMsg{errors::New("authentication required — run 'orvane login' first")});
  EXPECT_EQ(status.Snapshot().Phase, Phase::kMenu);
  EXPECT_EQ(startError(), "authentication required — run 'orvane login' first");
  (void)m.Update(types::ChatMsgReceived{Chat("viewers", 2)});
  // The message between was about viewers and not about a start, so the reason stays.
  EXPECT_EQ(startError(), "authentication required — run 'orvane login' first") << "kept while in the menu";

  (void)m.Update(types::StartStreamRequestMsg{true, true});
  EXPECT_EQ(status.Snapshot().Phase, Phase::kStarting);
  // Cleared when the next start begins, not when it ends.
  EXPECT_EQ(startError(), "<none>");
  (void)m.Update(types::StreamErrorMsg{std::nullopt});
  // An error without a text still gets a reason to show.
  EXPECT_EQ(startError(), "stream start failed");
  (void)m.Update(types::StartStreamRequestMsg{true, true});
  (void)m.Update(Started("abc"));
  EXPECT_EQ(status.Snapshot().Phase, Phase::kLive);
  EXPECT_EQ(startError(), "<none>");
}

TEST(Update, DefaultSpawnPaneIsTheRealOne) {
  testsupport::Sandbox sb;
  testsupport::Tmux tmux(sb);
  // Gives the sandbox a running tmux server, so the spawn fails because its session does not exist
  // and not because there is no server.
  tmux.Run({"new-session", "-d", "-s", "other", "cat"});
  auto spawn = DefaultCommands().SpawnPane(stream::PaneRequest{"missing", "id", "pane2", "Pane 2", "", {}});
  // Has to stop the test when the spawn succeeds, as the next line reads the error.
  ASSERT_FALSE(spawn);
  // Searching backwards from position 0 matches only at the start, so this is a prefix test. The
  // rest is tmux's own wording and is left open.
  EXPECT_EQ(spawn.error().message.rfind("failed to create tmux window pane2: ", 0), 0u) << spawn.error().message;
}

// Builds the alert as it arrives, as a chat message: the stream id says whom it concerns and the
// count how many wrong codes were tried.
types::ChatMsgReceived Alert(const std::string& streamID, int64_t count) {
  types::ChatMsg c;
  c.Type = "join_code_alert";
  c.StreamID = streamID;
  c.Count = count;
  return {c};
}

// The join code's news: the server's alerts about wrong codes tried, and a
// new code asked for. Every command is run and what it yields is handed back
// to the model, as the loop does.
TEST(Update, JoinCodeAlertsAndNewCodes) {
  // The four status fields about the join code, filled by position in the cases: code, wrong
  // tries, request under way, last failure.
  struct JoinCode {
    std::string pin;
    int64_t wrong;
    bool pending;
    std::string error;
    bool operator==(const JoinCode&) const = default;
  };
  // Hides the table's Case inside this test; this one compares the join code and the answer
  // instead of events and yields.
  struct Case {
    const char* name;
    std::function<void(Model&)> from;
    std::vector<Msg> msgs;
    JoinCode want;
    std::vector<std::string> wantCalls;
    // Empty when the case sends no request.
    std::string wantAnswer;  // to the last request: "accepted" or the refusal
  };
  // Live sets no code, so one is added here for the cases to see kept or replaced.
  auto live = [](Model& m) {
    Live(m);
    m.PinCode = "111111";
  };
  auto liveAlerted = [&](Model& m) {
    live(m);
    m.WrongJoinCodes = 101;
  };
  const errors::Error refused = errors::New("no new join code: server answered 500");
  // The host is the one set on the model in the loop and the id is Live's, so the line shows where
  // the request is sent and for which stream.
  const std::string newPin = "new pin host=server.test id=abc";
  // The alert with an empty id is the subtle one: before a start is done the model's id is empty
  // as well, so comparing the two ids alone would let it through. In the case with counts 101, 0
  // and -3 the 101 stays, since only a count above zero is news.
  const Case cases[] = {
      {"an alert for this stream is shown", live, {Alert("abc", 101)}, {"111111", 101, false, ""}, {}, ""},
      {"an alert for another stream is ignored", live, {Alert("other", 999)}, {"111111", 0, false, ""}, {}, ""},
      {"an alert before the stream has an id is ignored", Starting, {Alert("", 5)}, {"", 0, false, ""}, {}, ""},
      {"a later alert shows the later count", live, {Alert("abc", 101), Alert("abc", 150)},
       {"111111", 150, false, ""}, {}, ""},
      {"a count that is none is ignored", live, {Alert("abc", 101), Alert("abc", 0), Alert("abc", -3)},
       {"111111", 101, false, ""}, {}, ""},
      {"a new code replaces the code and clears the alert", liveAlerted, {types::NewPinRequestMsg{}},
       {"654321", 0, false, ""}, {newPin}, "accepted"},
      {"a new code without an alert", live, {types::NewPinRequestMsg{}}, {"654321", 0, false, ""}, {newPin},
       "accepted"},
      {"a new code after a failure clears the failure",
       [&](Model& m) {
         liveAlerted(m);
         m.NewPinError = "no new join code: x";
       },
       {types::NewPinRequestMsg{}}, {"654321", 0, false, ""}, {newPin}, "accepted"},
      {"a failed request changes nothing but says why",
       [&](Model& m) {
         liveAlerted(m);
         // Replaces the fake, which works because from runs after FakeCommands. It writes no log
         // line, so the case wants no calls.
         m.Cmds.NewPin = [refused](const std::string&, const std::string&) -> errors::Result<std::string> {
           return tl::unexpected(refused);
         };
       },
       {types::NewPinRequestMsg{}}, {"111111", 101, false, refused.message}, {}, "accepted"},
      {"a request outside live is refused", Menu, {types::NewPinRequestMsg{}}, {"", 0, false, ""}, {},
       "no stream is live"},
      {"a request while stopping is refused", Stopping, {types::NewPinRequestMsg{}}, {"", 0, false, ""}, {},
       "no stream is live"},
      {"a request while one is under way is refused",
       [&](Model& m) {
         liveAlerted(m);
         // Marks a request as under way by hand. The new one is refused, the mark stays and no
         // call is made.
         m.NewPinPending = true;
       },
       {types::NewPinRequestMsg{}}, {"111111", 101, true, ""}, {}, "a new join code is already being asked for"},
      {"a result for another stream is stale", live,
       {types::NewPinResultMsg{"other", "999999", std::nullopt}}, {"111111", 0, false, ""}, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    types::SharedStatus status;
    CallLog log;
    TmuxToLog tmuxLog(log);
    Model m = WaitingModel(status);
    m.Cmds = FakeCommands(log);
    m.ServerHost = "server.test";
    c.from(m);
    std::string answer;
    // Copied because the case is const and the request needs a verdict attached.
    for (Msg msg : c.msgs) {
      types::VerdictPtr verdict;
      // The same verdict goes into the request and stays here, so the answer can be read after the
      // message was used up. Other messages leave verdict null.
      if (auto* req = std::get_if<types::NewPinRequestMsg>(&msg)) verdict = req->Answer = std::make_shared<types::Verdict>();
      // The messages still to be handled, oldest first. A request puts its NewPinResultMsg here,
      // and handling that changes the code or sets the failure.
      std::vector<Msg> todo{msg};
      while (!todo.empty()) {
        Cmd cmd = m.Update(todo.front());
        todo.erase(todo.begin());
        // Uptime ticks are filtered out below: while live each tick yields another, so this loop
        // would never end.
        if (!cmd.IsQuit())
          for (auto& y : cmd.RunHere())
            if (!std::holds_alternative<types::UptimeTickMsg>(y)) todo.push_back(y);
      }
      if (verdict) {
        auto given = verdict->WaitFor(std::chrono::milliseconds(0));
        // Tells whether the request was taken on, not how it ended: the case whose server call
        // fails still wants "accepted", and its failure shows in the status.
        answer = !given ? "no answer" : given->value_or("accepted");
      }
    }
    const types::StatusView v = status.Snapshot();
    // The outer parentheses are needed because the macro would otherwise split its arguments at
    // the commas inside the braces.
    EXPECT_EQ((JoinCode{v.PinCode, v.WrongJoinCodes, v.NewPinPending, v.NewPinError}), c.want)
        << v.PinCode << " " << v.WrongJoinCodes << " " << v.NewPinPending << " " << v.NewPinError;
    EXPECT_EQ(log.Take(), c.wantCalls);
    EXPECT_EQ(answer, c.wantAnswer);
  }
}

// While the server is asked the status says so, so the screens can; the
// request goes to the server the stream is on now.
TEST(Update, ANewCodeIsShownAskedForUntilItComes) {
  testsupport::Sandbox sb;  // the server change writes the session file
  LiveModel live("old.test");
  Model& m = live.m;
  m.PinCode = "111111";
  (void)m.Update(types::ServerChangeMsg{"new.test"});
  // The command is held back and not run yet, so the moment between asking and the reply can be
  // looked at.
  Cmd ask = m.Update(types::NewPinRequestMsg{});
  EXPECT_TRUE(live.status.Snapshot().NewPinPending);
  // The old code stays on show while the new one is on its way.
  EXPECT_EQ(live.status.Snapshot().PinCode, "111111");
  auto result = ask.RunHere();
  ASSERT_EQ(result.size(), 1u);
  // Names new.test, so the request used the host set by the change and not the one the model began
  // with.
  EXPECT_EQ(live.log.Take(), std::vector<std::string>{"new pin host=new.test id=abc"});
  (void)m.Update(result[0]);
  EXPECT_FALSE(live.status.Snapshot().NewPinPending);
  EXPECT_EQ(live.status.Snapshot().PinCode, "654321");
}

// Units above the largest one needed are left out, but zeros below it are kept: 3603 is 3600 + 3
// and gives "1h0m3s". Hours do not turn into days, so 90000, which is 25 * 3600, gives "25h0m0s".
TEST(FormatUptime, Table) {
  const std::pair<int, const char*> cases[] = {{0, "0s"},       {45, "45s"},      {60, "1m0s"},   {125, "2m5s"},
                                               {3603, "1h0m3s"}, {86399, "23h59m59s"}, {90000, "25h0m0s"}};
  for (auto [s, want] : cases) EXPECT_EQ(FormatUptime(std::chrono::seconds(s)), want) << s;
}

}  // namespace
}  // namespace orvane::tui
