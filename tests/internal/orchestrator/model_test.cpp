// The state machine as a table: from a state, one or more messages, and what
// the model, its view and the effects it asked for show afterwards. Update is
// pure, so nothing here runs tmux or touches a file: the effects are named as
// strings (tmux-like where they stand for a tmux command) and compared.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "internal/orchestrator/model.h"
#include "internal/protocol/protocol.h"
#include "jsonutil/jsonutil.h"

namespace orvane::orchestrator {
namespace {

using types::Phase;

// The separator goes before each element but the first, so an empty list gives an empty string and
// empty elements still show: four empty texts joined with "|" give "|||", which is how a stop
// without texts reads in the cases below.
std::string Join(const std::vector<std::string>& v, const char* sep = " ") {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) out += (i ? sep : "") + v[i];
  return out;
}

// One effect as a line; Answer, Event and Quit are collected apart.
struct Named {
  // std::visit compiles only if there is an overload for each alternative of the effect variant,
  // so these three must exist. Their empty strings never reach a result, since Collect picks these
  // types out before it visits.
  std::string operator()(const Answer&) const { return ""; }
  std::string operator()(const Event&) const { return ""; }
  std::string operator()(const Quit&) const { return ""; }
  std::string operator()(const Log& l) const { return "log " + l.Line; }
  std::string operator()(const StartStream& s) const {
    // std::to_string prints a bool as 0 or 1, hence "share=0" and, further down, "keep=0" and
    // "resume=1" in the expected lines.
    return "start share=" + std::to_string(s.ShareProjectInfo) + " resume=" + s.ResumeStreamID +
           " claude=" + s.ClaudeResumeID + " host=" + s.ServerHost;
  }
  // The panes are cut down to their ids, in the order the effect carries them, and the four
  // closing texts are joined with "|". A reordered pane list or a text in the wrong slot therefore
  // changes the line and fails the comparison.
  std::string operator()(const StopStream& s) const {
    std::vector<std::string> ids;
    for (const auto& p : s.Panes) ids.push_back(p.PaneId);
    return "stop pid=" + std::to_string(s.TtydPID) + " session=" + s.Session + " id=" + s.StreamID +
           " host=" + s.ServerHost + " panes=" + Join(ids, ",") + " keep=" + std::to_string(s.KeepTmux) +
           " texts=" + Join(s.Texts, "|");
  }
  std::string operator()(const SpawnPane& s) const {
    std::vector<std::string> env;
    // The pairs are printed in the order they are stored, so a case with more than one variable
    // also fixes their order.
    for (const auto& [k, v] : s.Env) env.push_back(k + "=" + v);
    return "spawn " + s.Session + " " + s.StreamID + " " + s.PaneId + " " + s.Name + " env=" + Join(env, ",");
  }
  std::string operator()(const StartRelay& r) const {
    return "relay " + r.Pane.PaneId + " port=" + std::to_string(r.Pane.TtydPort) + " pin=" + r.KeyboardPin;
  }
  std::string operator()(const ClosePane& c) const {
    return "close " + c.Session + " " + c.PaneId + " show=" + c.ShowFirst + " ttyd=" + std::to_string(c.TtydPID);
  }
  // In a tmux target a leading "=" asks for an exact name. Without it tmux may take a session or
  // window whose name merely begins the same way, such as orvane-abcd for orvane-abc.
  std::string operator()(const SelectWindow& s) const { return "tmux select-window -t =" + s.Session + ":=" + s.Window; }
  std::string operator()(const RestartAgent& r) const {
    return "restart " + r.Session + " " + r.PaneId + " resume=" + std::to_string(r.Resume) +
           " claude=" + r.ClaudeSessionID;
  }
  std::string operator()(const NewPin& n) const { return "new pin host=" + n.Host + " id=" + n.StreamID; }
  std::string operator()(const UseKeyboardPin& u) const { return "use pin " + u.Pin; }
  std::string operator()(const SetOption& o) const {
    return "tmux set-option -t =" + o.Session + ": " + o.Name + " " + o.Value;
  }
  // Each pane is written as its id and its agent's session id, and the next pane number is part of
  // the line, so a case fails if a number is handed out without being saved.
  std::string operator()(const SaveSession& s) const {
    std::vector<std::string> panes;
    for (const auto& p : s.Panes) panes.push_back(p.PaneId + ":" + p.ClaudeSessionID);
    return "save " + s.StreamID + " host=" + s.ServerHost + " next=" + std::to_string(s.NextPane) +
           " panes=" + Join(panes, ",");
  }
  std::string operator()(const SendMetadata& m) const {
    // Notices of the active pane are told from other metadata by their content and shortened to
    // "notify" and the pane id. That short form leaves out the carrying pane and the delay, so
    // cases do not compare those two for notices. Text that does not parse, or is no object, falls
    // through to the long form.
    auto j = jsonutil::Parse(m.JSON);
    if (j && j->is_object() && j->value("type", "") == "active_pane") return "notify " + j->value("paneId", "");
    return "metadata " + m.PaneId + " after " + std::to_string(m.Delay.count()) + "ms " + m.JSON;
  }
  std::string operator()(const KillProcess& k) const { return "kill " + std::to_string(k.Pid); }
  std::string operator()(const Tick& t) const { return "tick " + std::to_string(t.Delay.count()) + "ms"; }
  std::string operator()(const KillLobby& k) const {
    return "kill lobby after " + std::to_string(k.Delay.count()) + "ms";
  }
  // An empty pane id stands for the relays of all panes; a filled one names the single relay to
  // move.
  std::string operator()(const Reconnect& r) const { return "reconnect " + (r.PaneId.empty() ? "all" : r.PaneId); }
  std::string operator()(const ReconnectChat&) const { return "reconnect chat"; }
};

// What the updates asked for.
struct Outcome {
  // Calls, events and answers each keep their own order, but the split loses the order between the
  // lists: a test can't tell from an Outcome whether an event came before a call.
  std::vector<std::string> calls;
  std::vector<std::string> events;
  std::vector<std::string> answers;  // "accepted" or the refusal
  bool quit = false;
};

// Appends to the given Outcome rather than replacing it, so a caller can run several messages into
// one and compare the whole sequence. Quit is sticky: once an update asked for it, later messages
// do not reset it.
void Collect(const Effects& fx, Outcome& o) {
  for (const auto& e : fx) {
    // The three types kept apart must be tested before the final visit, or they would land in
    // calls as empty strings.
    if (auto* ev = std::get_if<Event>(&e)) o.events.push_back(ev->Line);
    else if (auto* a = std::get_if<Answer>(&e)) o.answers.push_back(a->Refusal.empty() ? "accepted" : a->Refusal);
    else if (std::holds_alternative<Quit>(e)) o.quit = true;
    else o.calls.push_back(std::visit(Named{}, e));
  }
}

// Gives the effects of this one message alone, for tests that look at the result after each step;
// the table loops call Collect themselves to gather over a whole case.
Outcome Step(Model& m, const Msg& msg) {
  Outcome o;
  Collect(m.Update(msg), o);
  return o;
}

// The id must be "main" or "pane" followed by a number, as the name is built by dropping four
// characters: "pane2" becomes "Pane 2". The port follows from the pid, so 42 gives 7042 and 102
// gives 7102, and an expected line shows at once which pane a port or pid belongs to.
types::PaneInfo Pane(const std::string& id, int64_t ttyd) {
  types::PaneInfo p;
  p.PaneId = id;
  p.Name = id == "main" ? "Main" : "Pane " + id.substr(4);
  p.TtydPID = ttyd;
  p.TtydPort = 7000 + ttyd;
  p.ClaudeSessionID = "claude-" + id;
  return p;
}

// An hour past the clock's epoch, so that a start time which was really set differs from a
// default-constructed time_point. The tests never read the real clock, which keeps the uptime
// texts fixed.
const auto kT0 = std::chrono::steady_clock::time_point() + std::chrono::hours(1);

// The stream's PID and the main pane's are both 42, as the main pane's terminal server is also the
// stream's. NextPane, Env and StreamInfo are left at their defaults; the test that needs them
// fills them in.
types::StreamStartedMsg Started(const std::string& id) {
  types::StreamStartedMsg m;
  m.StreamID = id;
  m.URL = "https://example.test/lives/" + id;
  m.PID = 42;
  m.ClaudeSessionID = "claude-main";
  m.PinCode = "1234";
  m.KeyboardPin = "1234";
  m.Capabilities = R"({"keyboard":true})";
  m.MainPane = Pane("main", 42);
  m.At = kT0;
  return m;
}

// Model states the cases start from.
void Menu(Model&) {}
// Sets the phase alone, so there is still no stream id and no pane, just as in the menu.
void Starting(Model& m) { m.Phase = Phase::kStarting; }
// Builds the live state by hand instead of sending a start result, so no effects arise. URL and
// codes are not set, which is why the live views below have an empty url and the relays of new
// panes an empty pin. NextPane keeps the value from WaitingModel; the first F2 then makes pane2.
void Live(Model& m) {
  m.Phase = Phase::kLive;
  m.StreamID = "abc";
  m.TmuxSession = "orvane-abc";
  m.TtydPID = 42;
  m.Panes = {Pane("main", 42)};
  m.ActivePane = "main";
  m.StartTime = kT0;
}
// NextPane has to lie above the highest number in use, here 3, because the next pane takes its id
// from it.
void LiveThreePanes(Model& m) {
  Live(m);
  m.Panes.push_back(Pane("pane2", 102));
  m.Panes.push_back(Pane("pane3", 103));
  m.NextPane = 4;
}
// Goes through Live, so calling it on a model with three panes leaves main alone. The phase must
// be set after that call, which would otherwise put it back to live.
void Stopping(Model& m) {
  Live(m);
  m.Phase = Phase::kStopping;
}

// A flat copy of the view fields the table compares. The cases fill it by position, so the order
// of the fields matters: a new one in the middle would shift the values of each row.
struct StatusView {
  std::string phase, streamId, url, uptime, panes;
  int64_t viewers, images;
  bool operator==(const StatusView&) const = default;
};
// Lets gtest print both sides of a failed comparison as readable fields; without it gtest would
// fall back to dumping the object's bytes.
std::ostream& operator<<(std::ostream& os, const StatusView& s) {
  return os << "{phase=" << s.phase << " id=" << s.streamId << " url=" << s.url << " uptime=" << s.uptime
            << " panes=" << s.panes << " viewers=" << s.viewers << " images=" << s.images << "}";
}
// The panes are compared as compact JSON text, which also covers their order and the exact keys
// sent to readers of the status. A model without a stream gives the text "null", not an empty
// list.
StatusView View(const Model& m) {
  types::StatusView v = m.View();
  return {std::string(types::PhaseText(v.Phase)), v.StreamID, v.URL, v.Uptime,
          jsonutil::Compact(types::ToJson(v.Panes)), v.Viewers, v.PendingImages};
}
const char kMainOnly[] = R"([{"paneId":"main","name":"Main","active":true}])";
// Takes the index of the active pane, counted from 0: ThreePanes(1) marks pane2. Key order and
// spacing must match the compact JSON, as the comparison is on plain text.
std::string ThreePanes(int active) {
  auto a = [&](int i) { return i == active ? "true" : "false"; };
  return std::string(R"([{"paneId":"main","name":"Main","active":)") + a(0) +
         R"(},{"paneId":"pane2","name":"Pane 2","active":)" + a(1) +
         R"(},{"paneId":"pane3","name":"Pane 3","active":)" + a(2) + "}]";
}

// One row: a fresh model is prepared by from, takes msgs in order, and is then compared. An effect
// that is not listed fails the row just as a missing one does.
struct Case {
  const char* name;
  std::function<void(Model&)> from;
  std::vector<Msg> msgs;
  // Checked once, after the last message; states passed through on the way show only in the events
  // and calls.
  StatusView wantStatus;
  std::vector<std::string> wantEvents;
  std::vector<std::string> wantCalls;  // over all messages
  bool wantQuit = false;               // over all messages
};

types::ChatMsg Chat(const std::string& type, int64_t count) {
  types::ChatMsg c;
  c.Type = type;
  c.Count = count;
  return c;
}
// The contents are filler, since the view gives just the number of images waiting.
types::PendingImage Img(const std::string& id) { return types::PendingImage{id, "data:x", "cap", 1}; }
// The watch on the stream's session reports its current window.
types::CurrentWindowMsg Seen(const std::string& window) { return {window}; }
types::FKeyActionMsg Key(const std::string& key) { return {key}; }

TEST(Update, Table) {
  // The two spaces after status-left are meant: one is put in by the SetOption line, the other
  // begins the value itself. The status-right line in the image case has them for the same reason.
  const std::string liveLeft = "tmux set-option -t =orvane-abc: status-left  🔴 TOLVERN LIVE  /lives/abc ";
  // Ends right after "texts=", so that each case adds its own four texts: "m|c|g|b" for a stop
  // that carries them, "|||" for F10, which has none.
  const std::string stopAll =
      "stop pid=42 session=orvane-abc id=abc host=server.test panes=main,pane2,pane3 keep=0 texts=";
  const std::string stopMain = "stop pid=42 session=orvane-abc id=abc host=server.test panes=main keep=0 texts=";
  const std::string save3 = "save abc host=server.test next=4 panes=main:claude-main,pane2:claude-pane2,pane3:claude-pane3";
  // What a start result always begins with here, even if a stop was already waiting. Started has
  // no StreamInfo, so the capabilities are the one metadata message; with StreamInfo there would
  // be another before it.
  const std::string startedCalls[] = {
      "relay main port=7042 pin=1234", R"(metadata main after 3000ms {"keyboard":true})"};
  const StatusView menu{"menu", "", "", "", "null", 0, 0};
  const StatusView live{"live", "abc", "", "", kMainOnly, 0, 0};
  const StatusView live3{"live", "abc", "", "", ThreePanes(0), 0, 0};
  // The argument is the index of the active pane, as in ThreePanes, not the number in its id:
  // live3At(2) has pane3 active.
  auto live3At = [&](int active) { return StatusView{"live", "abc", "", "", ThreePanes(active), 0, 0}; };
  const StatusView stopping{"stopping", "abc", "", "", kMainOnly, 0, 0};
  // Some rows hold less obvious rules. A stop during the start replaces the status line, lobby
  // kill and tick by the stop, though the live phase is still announced. The second F2 saves
  // next=4 at once, but pane3 is spawned only after pane2 is done. F5 leaves the pane in the view
  // until PaneClosedMsg arrives. F3 at the first pane still selects the window, which brings the
  // owner back from a screen such as help. Uptime drops fractions: 125,400 ms shows as 2m5s.
  const Case cases[] = {
      {"start request in the menu", Menu, {types::StartStreamRequestMsg{false, false, "c0ffee", {}}},
       {"starting", "", "", "", "null", 0, 0}, {R"({"type":"phase","phase":"starting"})"},
       {"start share=0 resume=R1 claude=c0ffee host=server.test"}},
      {"a second start while live is refused and changes nothing", Live, {types::StartStreamRequestMsg{true, true}},
       live, {}, {}},
      {"stream started", Starting, {Started("abc")}, {"live", "abc", "https://example.test/lives/abc", "", kMainOnly, 0, 0},
       {R"({"type":"pane_added","paneId":"main","name":"Main"})", R"({"type":"phase","phase":"live","streamId":"abc"})"},
       {startedCalls[0], startedCalls[1], liveLeft, "kill lobby after 3000ms", "tick 1000ms"}},
      {"failed start", Starting, {types::StreamErrorMsg{errors::New("failed to spawn main pane: \"x\"")}}, menu,
       {R"({"type":"error","message":"failed to spawn main pane: \"x\""})"}, {}},
      {"a start error outside a start is stale", Live, {types::StreamErrorMsg{errors::New("e")}}, live, {}, {}},
      {"stop while live runs the stop sequence", LiveThreePanes, {types::ControlStopMsg{"m", "c", "g", "b", {}}},
       {"stopping", "abc", "", "", ThreePanes(0), 0, 0}, {R"({"type":"phase","phase":"stopping"})"},
       {stopAll + "m|c|g|b"}},
      {"stop in the menu quits without contacting anything", Menu, {types::ControlStopMsg{}}, menu, {}, {}, true},
      {"stop while starting waits for the start, then stops its stream", Starting,
       {types::ControlStopMsg{"bye", "", "", "", {}}, Started("abc")},
       {"stopping", "abc", "https://example.test/lives/abc", "", kMainOnly, 0, 0},
       {R"({"type":"pane_added","paneId":"main","name":"Main"})", R"({"type":"phase","phase":"live","streamId":"abc"})"},
       {startedCalls[0], startedCalls[1], stopMain + "bye|||"}},
      {"stop while starting, then a failed start, quits", Starting,
       {types::ControlStopMsg{}, types::StreamErrorMsg{errors::New("e")}}, menu,
       {R"({"type":"error","message":"e"})"}, {}, true},
      {"stop while stopping waits for the running stop", Stopping, {types::ControlStopMsg{}}, stopping, {}, {}},
      {"stream stopped quits", Stopping, {types::StreamStoppedMsg{}}, stopping, {}, {}, true},
      {"uptime tick while live", Live, {types::UptimeTickMsg{kT0 + std::chrono::milliseconds(125'400)}},
       {"live", "abc", "", "2m5s", kMainOnly, 0, 0}, {}, {"tick 1000ms"}},
      {"uptime tick while stopping ends the chain", Stopping, {types::UptimeTickMsg{kT0}}, stopping, {}, {}},
      {"viewer count", Menu, {types::ChatMsgReceived{Chat("viewers", 3)}}, {"menu", "", "", "", "null", 3, 0}, {}, {}},
      {"other chat messages change nothing", Menu, {types::ChatMsgReceived{Chat("chat", 7)}}, menu, {}, {}},
      // With no stream there is no session to show the count on, and no
      // prefix of a name may stand in for one.
      {"two images before live touch no tmux session", Menu,
       {types::ImageQueuedMsg{Img("a")}, types::ImageQueuedMsg{Img("b")}}, {"menu", "", "", "", "null", 0, 2}, {}, {}},
      {"image while live", Live, {types::ImageQueuedMsg{Img("a")}}, {"live", "abc", "", "", kMainOnly, 0, 1}, {},
       {"tmux set-option -t =orvane-abc: status-right  +1 imgs | LIVE "}},
      // F-keys.
      {"f2 outside live", Menu, {types::FKeyActionMsg{"f2"}}, menu, {}, {}},
      // F10 stops a broadcast; the lobby has none, and quits with its menu.
      {"f10 in the menu does nothing and does not quit", Menu, {Key("f10")}, menu, {}, {}},
      {"f10 while live runs the stop sequence", LiveThreePanes, {Key("f10")},
       {"stopping", "abc", "", "", ThreePanes(0), 0, 0}, {R"({"type":"phase","phase":"stopping"})"}, {stopAll + "|||"}},
      {"f10 while starting stops the stream once started", Starting, {Key("f10"), Started("abc")},
       {"stopping", "abc", "https://example.test/lives/abc", "", kMainOnly, 0, 0},
       {R"({"type":"pane_added","paneId":"main","name":"Main"})", R"({"type":"phase","phase":"live","streamId":"abc"})"},
       {startedCalls[0], startedCalls[1], stopMain + "|||"}},
      {"f10 while stopping changes nothing", Stopping, {Key("f10")}, stopping, {}, {}},
      // Both ids are taken at once, and kept; the panes are made one after
      // the other, each with its relay.
      {"f2 twice quickly makes pane2, then pane3", Live,
       {types::FKeyActionMsg{"f2"}, types::FKeyActionMsg{"f2"}, types::PaneSpawnedMsg{Pane("pane2", 102)}},
       {"live", "abc", "", "", R"([{"paneId":"main","name":"Main","active":false},{"paneId":"pane2","name":"Pane 2","active":true}])", 0, 0},
       {R"({"type":"pane_added","paneId":"pane2","name":"Pane 2"})"},
       {"save abc host=server.test next=3 panes=main:claude-main", "spawn orvane-abc abc pane2 Pane 2 env=",
        "save abc host=server.test next=4 panes=main:claude-main",
        "relay pane2 port=7102 pin=", "save abc host=server.test next=4 panes=main:claude-main,pane2:claude-pane2",
        "notify pane2", "spawn orvane-abc abc pane3 Pane 3 env="}},
      {"f2 after a pane was closed never reuses its id", LiveThreePanes,
       {types::PaneClosedMsg{"pane3"}, types::FKeyActionMsg{"f2"}},
       {"live", "abc", "", "", R"([{"paneId":"main","name":"Main","active":true},{"paneId":"pane2","name":"Pane 2","active":false}])", 0, 0}, {},
       {"save abc host=server.test next=4 panes=main:claude-main,pane2:claude-pane2",
        "save abc host=server.test next=5 panes=main:claude-main,pane2:claude-pane2",
        "spawn orvane-abc abc pane4 Pane 4 env="}},
      // The window the owner looks at, as the watch reports it.
      {"an agent window shown is the active pane, and the server hears of it", LiveThreePanes, {Seen("pane2")},
       live3At(1), {}, {"notify pane2"}},
      {"the same window again says nothing", LiveThreePanes, {Seen("main")}, live3, {}, {}},
      {"a screen window keeps the agent pane the owner came from", LiveThreePanes, {Seen("pane3"), Seen("help")},
       live3At(2), {}, {"notify pane3"}},
      {"a window shown before live changes nothing", Starting, {Seen("main")},
       {"starting", "", "", "", "null", 0, 0}, {}, {}},
      // The keys act on the active pane without asking tmux.
      {"f4 moves to the next agent pane and says so", LiveThreePanes, {Key("f4")}, live3At(1), {},
       {"notify pane2", "tmux select-window -t =orvane-abc:=pane2"}},
      {"f3 at the first pane stays", LiveThreePanes, {Key("f3")}, live3, {},
       {"tmux select-window -t =orvane-abc:=main"}},
      {"f4 follows a window the owner chose with tmux's keys", LiveThreePanes, {Seen("pane2"), Key("f4")},
       live3At(2), {}, {"notify pane2", "notify pane3", "tmux select-window -t =orvane-abc:=pane3"}},
      {"f5 in pane3 closes pane3 only, showing pane2 first", LiveThreePanes, {Seen("pane3"), Key("f5")}, live3At(2), {},
       {"notify pane3", "close orvane-abc pane3 show=pane2 ttyd=103"}},
      {"f5 twice closes the pane once", LiveThreePanes, {Seen("pane3"), Key("f5"), Key("f5")}, live3At(2), {},
       {"notify pane3", "close orvane-abc pane3 show=pane2 ttyd=103"}},
      {"f5 in main closes nothing", LiveThreePanes, {Seen("pane2"), Seen("main"), Key("f5")}, live3, {},
       {"notify pane2", "notify main"}},
      {"f5 from the help screen closes the active pane", LiveThreePanes,
       {Key("f4"), Seen("help"), Key("f5")}, live3At(1), {},
       {"notify pane2", "tmux select-window -t =orvane-abc:=pane2", "close orvane-abc pane2 show=main ttyd=102"}},
      {"f6 in pane2 restarts pane2's agent", LiveThreePanes, {Seen("pane2"), Key("f6")}, live3At(1), {},
       {"notify pane2", "restart orvane-abc pane2 resume=1 claude=claude-pane2"}},
      {"restart_claude restarts the current pane's agent", LiveThreePanes,
       {Seen("pane3"), types::RestartAgentMsg{false}}, live3At(2), {},
       {"notify pane3", "restart orvane-abc pane3 resume=0 claude=claude-pane3"}},
      {"closing the active pane shows the one before it", LiveThreePanes,
       {Seen("pane3"), types::PaneClosedMsg{"pane3"}}, {"live", "abc", "", "", R"([{"paneId":"main","name":"Main","active":false},{"paneId":"pane2","name":"Pane 2","active":true}])", 0, 0}, {},
       {"notify pane3", "save abc host=server.test next=4 panes=main:claude-main,pane2:claude-pane2", "notify pane2",
        "tmux select-window -t =orvane-abc:=pane2"}},
      // The watch may show a new window before its pane is done.
      {"a new pane shown before it was done is active", Live,
       {Seen("pane2"), types::PaneSpawnedMsg{Pane("pane2", 102)}},
       {"live", "abc", "", "", R"([{"paneId":"main","name":"Main","active":false},{"paneId":"pane2","name":"Pane 2","active":true}])", 0, 0},
       {R"({"type":"pane_added","paneId":"pane2","name":"Pane 2"})"},
       {"relay pane2 port=7102 pin=", "save abc host=server.test next=2 panes=main:claude-main,pane2:claude-pane2",
        "notify pane2"}},
      {"a new pane the owner left before it was done is not", Live,
       {Seen("pane2"), Seen("main"), types::PaneSpawnedMsg{Pane("pane2", 102)}},
       {"live", "abc", "", "", R"([{"paneId":"main","name":"Main","active":true},{"paneId":"pane2","name":"Pane 2","active":false}])", 0, 0},
       {R"({"type":"pane_added","paneId":"pane2","name":"Pane 2"})"},
       {"relay pane2 port=7102 pin=", "save abc host=server.test next=2 panes=main:claude-main,pane2:claude-pane2"}},
      {"a pane that arrives after the stop began is closed", Stopping, {types::PaneSpawnedMsg{Pane("pane2", 102)}},
       stopping, {}, {"close orvane-abc pane2 show= ttyd=102"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Model m = WaitingModel("server.test");
    // Set before from runs, so that the start request can be seen to pass it on as resume=R1.
    m.ResumeStreamID = "R1";
    c.from(m);
    Outcome all;
    // One Outcome takes the effects of all messages, as the expected lists span the whole row.
    for (const Msg& msg : c.msgs) Collect(m.Update(msg), all);
    EXPECT_EQ(View(m), c.wantStatus);
    EXPECT_EQ(all.events, c.wantEvents);
    EXPECT_EQ(all.calls, c.wantCalls);
    EXPECT_EQ(all.quit, c.wantQuit);
    // Exactly one pane is active whenever there are panes.
    auto panes = m.View().Panes;
    // Without a stream the view has no pane list to look into, so its presence is tested before it
    // is used.
    if (panes && !panes->empty()) {
      EXPECT_EQ(std::count_if(panes->begin(), panes->end(), [](const types::PaneStatus& p) { return p.Active; }), 1);
    }
  }
}

// Start and stop requests are answered, after the state that answers them:
// the owner publishes the view before it carries out the effects.
TEST(Update, StartAndStopAreAnswered) {
  Model m = WaitingModel("server.test");
  // The message is taken by value because each request needs a Verdict of its own. Exactly one
  // answer must come back; with none or several the lambda returns a text starting with
  // "answers:", which equals no expected value and shows what came instead.
  auto ask = [&](auto msg) {
    msg.Answer = std::make_shared<types::Verdict>();
    Outcome o = Step(m, msg);
    return o.answers.size() == 1 ? o.answers[0] : "answers: " + Join(o.answers, ",");
  };
  EXPECT_EQ(ask(types::StartStreamRequestMsg{}), "accepted");
  EXPECT_EQ(ask(types::StartStreamRequestMsg{}), "a stream is already starting");
  // Jumps to live by setting the fields, without a start result, since this test is about the
  // refusal in each phase.
  Live(m);
  EXPECT_EQ(ask(types::StartStreamRequestMsg{}), "a stream is already live");
  EXPECT_EQ(ask(types::ControlStopMsg{}), "accepted");
  // The phase has already changed when the update returns; the stop sequence itself is still just
  // an effect to be carried out, and a start is refused from here on.
  EXPECT_EQ(m.View().Phase, Phase::kStopping);
  EXPECT_EQ(ask(types::StartStreamRequestMsg{}), "a stream is already stopping");
}

// A server change moves every relay and the chat once the new host is the
// state's (each dials the host it reads then), and reaches the session file.
TEST(Update, ServerChangeMovesEveryRelayAndTheChat) {
  Model m = WaitingModel("old.test");
  LiveThreePanes(m);
  // Connections to the host the model already has ask for nothing. This is the starting point
  // against which the moves below are seen.
  for (const char* p : {"main", "pane2", "pane3"})
    EXPECT_TRUE(Step(m, types::RelayConnectedMsg{p, "old.test"}).calls.empty());
  EXPECT_TRUE(Step(m, types::ChatConnectedMsg{"old.test"}).calls.empty());

  Outcome o = Step(m, types::ServerChangeMsg{"new.test:8443"});
  // The save comes first and already carries the new host. An empty pane id moves all relays with
  // one effect instead of one per pane.
  EXPECT_EQ(o.calls, (std::vector<std::string>{
                         "save abc host=new.test:8443 next=4 panes=main:claude-main,pane2:claude-pane2,pane3:claude-pane3",
                         "reconnect all", "reconnect chat"}));
  EXPECT_EQ(m.ServerHost, "new.test:8443");
  // Live left the URL empty, so the value compared here can only come from the server change, port
  // included.
  EXPECT_EQ(m.View().URL, protocol::BuildViewerURL("new.test:8443", "abc"));

  // A relay or chat that dialled the old server just before the change is
  // moved too; one on the new server is left alone.
  EXPECT_EQ(Step(m, types::RelayConnectedMsg{"pane2", "old.test"}).calls, std::vector<std::string>{"reconnect pane2"});
  EXPECT_TRUE(Step(m, types::RelayConnectedMsg{"pane2", "new.test:8443"}).calls.empty());
  EXPECT_EQ(Step(m, types::ChatConnectedMsg{"old.test"}).calls, std::vector<std::string>{"reconnect chat"});
  EXPECT_TRUE(Step(m, types::ChatConnectedMsg{"new.test:8443"}).calls.empty());
}

// The relays report losing the server and getting it back; the status names
// the panes away, in the panes' order, and forgets a closed pane.
TEST(Update, RelaysAwayFromTheServerAreShownUntilTheyAreBack) {
  Model m = WaitingModel("srv.test");
  LiveThreePanes(m);
  // Reads the view rather than the model's field, as the two differ: the view leaves out ids that
  // have no pane yet.
  auto away = [&] { return m.View().Reconnecting; };
  using Ids = std::vector<std::string>;

  (void)m.Update(types::RelayDownMsg{"pane3"});
  (void)m.Update(types::RelayDownMsg{"main"});
  (void)m.Update(types::RelayDownMsg{"main"});
  // The reports came as pane3, main, main, yet main is listed first and once: the list follows the
  // panes, and a repeated report adds nothing.
  EXPECT_EQ(away(), (Ids{"main", "pane3"}));
  // A connection to a server other than the current one does not count.
  (void)m.Update(types::RelayConnectedMsg{"main", "old.test"});
  EXPECT_EQ(away(), (Ids{"main", "pane3"}));
  (void)m.Update(types::RelayConnectedMsg{"main", "srv.test"});
  EXPECT_EQ(away(), (Ids{"pane3"}));
  (void)m.Update(types::PaneClosedMsg{"pane3"});
  EXPECT_EQ(away(), Ids{});
  // A relay of a pane still being made is shown once the pane is there.
  (void)m.Update(types::RelayDownMsg{"pane4"});
  // The report for pane4 is kept though not shown. Dropping it would hide the loss once the pane
  // appears, as the relay need not report again.
  EXPECT_EQ(away(), Ids{});
  (void)m.Update(types::PaneSpawnedMsg{Pane("pane4", 104)});
  EXPECT_EQ(away(), (Ids{"pane4"}));
  // After the stop began a relay going down is no news.
  Stopping(m);
  // Stopping resets the panes but not this set, so it is emptied by hand; whatever shows up
  // afterwards would come from the next message.
  m.Reconnecting.clear();
  (void)m.Update(types::RelayDownMsg{"main"});
  EXPECT_EQ(away(), Ids{});
}

// A terminal server that ended on its own: the pane is shown off the air and
// its pid is forgotten before the zombie is reaped, so neither the close nor
// the stop can kill by it later. One killed by a close or the stop is not news.
TEST(Update, ATerminalServerThatEndedFailsItsPaneVisibly) {
  Model m = WaitingModel("srv.test");
  LiveThreePanes(m);
  (void)m.Update(types::RelayDownMsg{"pane2"});
  // The pane is put among the reconnecting ones first, so that the check below proves the ended
  // terminal takes it out again: a pane is either waiting for its relay or failed, not both.
  ASSERT_EQ(m.View().Reconnecting, std::vector<std::string>{"pane2"});

  Outcome out = Step(m, types::PaneTerminalEndedMsg{"pane2"});
  EXPECT_EQ(out.calls, (std::vector<std::string>{
                           "log [pane] pane2: its terminal server ended; the pane is no longer broadcast", "kill 102"}));
  EXPECT_EQ(m.View().Failed, std::vector<std::string>{"pane2"});
  EXPECT_TRUE(m.View().Reconnecting.empty());
  // Index 1 is pane2. A pid of 0 means there is no process to kill; the 102 lives on only in the
  // kill effect already handed out, so a later process given the same number is not hit through
  // this pane.
  EXPECT_EQ(m.Panes[1].TtydPID, 0);
  // Its relay's last word changes nothing.
  (void)m.Update(types::RelayDownMsg{"pane2"});
  EXPECT_TRUE(m.View().Reconnecting.empty());
  // The main pane's pid is also the stream's: the stop then kills no pid.
  out = Step(m, types::PaneTerminalEndedMsg{"main"});
  EXPECT_EQ(out.calls.back(), "kill 42");
  // The same pid is held twice, in the main pane and in the model itself. Clearing just the pane's
  // copy would leave the stop with a 42 to kill.
  EXPECT_EQ(m.TtydPID, 0);
  // Listed in the panes' order, not in the order they failed, which was pane2 and then main.
  EXPECT_EQ(m.View().Failed, (std::vector<std::string>{"main", "pane2"}));
  out = Step(m, types::ControlStopMsg{});
  ASSERT_EQ(out.calls.size(), 1u);
  // rfind with position 0 tests for a prefix. The trailing space matters, as it ends the number.
  EXPECT_EQ(out.calls[0].rfind("stop pid=0 ", 0), 0u) << out.calls[0];

  // Closing pane3 (F5 on it): its ended terminal is the close's to reap.
  Model c = WaitingModel("srv.test");
  LiveThreePanes(c);
  // Set directly instead of through a window message, which would add a notify to the effects.
  c.ActivePane = "pane3";
  out = Step(c, types::FKeyActionMsg{"f5"});
  EXPECT_EQ(out.calls, std::vector<std::string>{"close orvane-abc pane3 show=pane2 ttyd=103"});
  // F5 has only asked for the close, and pane3 is still in the list. The model has to remember
  // that the close is running, or this end would be logged and shown as a failure.
  EXPECT_TRUE(Step(c, types::PaneTerminalEndedMsg{"pane3"}).calls.empty());
  EXPECT_TRUE(c.View().Failed.empty());
  Stopping(c);
  EXPECT_TRUE(Step(c, types::PaneTerminalEndedMsg{"main"}).calls.empty());
}

// The start's result carries the server's answer on: the main pane's relay
// checks keys against its code, panes made later get its settings, and the
// first metadata goes out on the main pane after its delays.
TEST(Update, StartedCarriesTheServersAnswerOn) {
  Model m = WaitingModel("srv.test");
  Starting(m);
  auto started = Started("xyz");
  started.NextPane = 7;
  // Differs from the join code "1234" that Started sets, so the relay lines below show which of
  // the two codes the relays are given.
  started.KeyboardPin = "424242";
  started.Env = {{"ORVANE_KEYBOARD_PIN", "424242"}, {"ORVANE_EXTRA_PLUGINS", "/p"}};
  started.StreamInfo = R"({"subtype":"stream_info"})";
  Outcome o = Step(m, started);
  EXPECT_EQ(m.StreamID, "xyz");
  EXPECT_EQ(m.TtydPID, 42);
  EXPECT_EQ(m.TmuxSession, "orvane-xyz");
  EXPECT_EQ(m.ActivePane, "main");
  EXPECT_EQ(m.View().LiveSince, kT0);
  // Stops the test before the indexed checks could read past the end. The effects after the third
  // are covered by the table.
  ASSERT_GE(o.calls.size(), 3u);
  EXPECT_EQ(o.calls[0], "relay main port=7042 pin=424242");
  // The stream info is due at 2000 ms and the capabilities at 3000 ms, so they also go out in the
  // order they are listed.
  EXPECT_EQ(o.calls[1], R"(metadata main after 2000ms {"subtype":"stream_info"})");
  EXPECT_EQ(o.calls[2], R"(metadata main after 3000ms {"keyboard":true})");
  o = Step(m, types::FKeyActionMsg{"f2"});
  // The last effect is looked at because the save of the next number comes before the spawn. The 7
  // is the NextPane of the start result, and Env is passed to the new pane unchanged and in order.
  EXPECT_EQ(o.calls.back(), "spawn orvane-xyz xyz pane7 Pane 7 env=ORVANE_KEYBOARD_PIN=424242,ORVANE_EXTRA_PLUGINS=/p");
  o = Step(m, types::PaneSpawnedMsg{Pane("pane7", 107)});
  // The later pane's relay gets the same keyboard code as the main one, so the model must have
  // kept it from the start result.
  EXPECT_EQ(o.calls.front(), "relay pane7 port=7107 pin=424242");
}

TEST(Update, FailedPaneCreationIsLoggedAndLeavesPanes) {
  Model m = WaitingModel("srv.test");
  Live(m);
  (void)m.Update(types::FKeyActionMsg{"f2"});
  Outcome o = Step(m, types::PaneAddFailedMsg{"pane2", errors::New("no room")});
  // The reason is logged and nothing else is asked for: no relay, no save and no change of window.
  EXPECT_EQ(o.calls, std::vector<std::string>{"log [pane] failed to add pane2: no room"});
  ASSERT_EQ(m.Panes.size(), 1u);
  EXPECT_EQ(m.Panes[0].PaneId, "main");
  // The next pane asked for is made.
  (void)m.Update(types::FKeyActionMsg{"f2"});
  EXPECT_TRUE(m.AddingPane);
}

// A start that fails goes back to the menu with its reason in the status
// (what the info screen shows in the lobby) until the next start, which
// clears it whether it ends well or not.
TEST(Update, AFailedStartsReasonStaysInTheStatusUntilTheNextStart) {
  Model m = WaitingModel("srv.test");
  auto startError = [&] {
    auto j = types::StatusJSON(m.View());
    return j.contains("startError") ? j["startError"].get<std::string>() : "<none>";
  };
  EXPECT_EQ(startError(), "<none>");
  (void)m.Update(types::StartStreamRequestMsg{true, true});
  (void)m.Update(types::StreamErrorMsg{errors::New("authentication required — run 'orvane login' first")});
  EXPECT_EQ(m.View().Phase, Phase::kMenu);
  EXPECT_EQ(startError(), "authentication required — run 'orvane login' first");
  (void)m.Update(types::ChatMsgReceived{Chat("viewers", 2)});
  EXPECT_EQ(startError(), "authentication required — run 'orvane login' first") << "kept while in the menu";

  (void)m.Update(types::StartStreamRequestMsg{true, true});
  EXPECT_EQ(m.View().Phase, Phase::kStarting);
  // Cleared as soon as the new start is accepted, not when it ends, so an old reason is never
  // shown beside the starting phase.
  EXPECT_EQ(startError(), "<none>");
  (void)m.Update(types::StreamErrorMsg{std::nullopt});
  // An error message without an error still gives the owner a text to read, since a blank one
  // would look like no failure.
  EXPECT_EQ(startError(), "stream start failed");
  (void)m.Update(types::StartStreamRequestMsg{true, true});
  (void)m.Update(Started("abc"));
  EXPECT_EQ(m.View().Phase, Phase::kLive);
  EXPECT_EQ(startError(), "<none>");
}

// Carries the stream id as well as the count, because an alert counts only if it names the model's
// own stream.
types::ChatMsgReceived Alert(const std::string& streamID, int64_t count) {
  types::ChatMsg c;
  c.Type = "join_code_alert";
  c.StreamID = streamID;
  c.Count = count;
  return {c};
}

// The join code's news: the server's alerts about wrong codes tried, and a
// new code asked for; the result of the request is handed back as the owner
// does.
TEST(Update, JoinCodeAlertsAndNewCodes) {
  // The four view fields that belong to the join code, compared as one value so that a row also
  // notices a field that should have stayed as it was.
  struct JoinCode {
    std::string pin;
    int64_t wrong;
    bool pending;
    std::string error;
    bool operator==(const JoinCode&) const = default;
  };
  // Hides the table type of the same name above; inside this test Case means this one, which also
  // has an answer to check.
  struct Case {
    const char* name;
    std::function<void(Model&)> from;
    std::vector<Msg> msgs;
    JoinCode want;
    std::vector<std::string> wantCalls;
    // Empty for rows that send no request, in which case no answer may turn up either.
    std::string wantAnswer;  // to the last request: "accepted" or the refusal
  };
  auto live = [](Model& m) {
    Live(m);
    m.PinCode = "111111";
  };
  // Starts with a count of 101, so that a row can show whether it was cleared or kept.
  auto liveAlerted = [&](Model& m) {
    live(m);
    m.WrongJoinCodes = 101;
  };
  const errors::Error refused = errors::New("no new join code: server answered 500");
  const std::string newPin = "new pin host=server.test id=abc";
  // The result names the stream it was asked for, which is how the model knows a late one for
  // another stream.
  const types::NewPinResultMsg given{"abc", "654321", std::nullopt};
  const types::NewPinResultMsg failed{"abc", "", refused};
  // The alert during the start has an empty stream id, and so has the model: comparing the ids
  // alone would let it through, yet the count must stay 0. Counts of 0 and -3 are no news and
  // leave 101 standing. With a new code the model takes 654321, sets the count to 0 and asks for
  // the code to be put in force; after a failure the old code and the count stay and the error
  // text is shown.
  const Case cases[] = {
      {"an alert for this stream is shown", live, {Alert("abc", 101)}, {"111111", 101, false, ""}, {}, ""},
      {"an alert for another stream is ignored", live, {Alert("other", 999)}, {"111111", 0, false, ""}, {}, ""},
      {"an alert before the stream has an id is ignored", Starting, {Alert("", 5)}, {"", 0, false, ""}, {}, ""},
      {"a later alert shows the later count", live, {Alert("abc", 101), Alert("abc", 150)},
       {"111111", 150, false, ""}, {}, ""},
      {"a count that is none is ignored", live, {Alert("abc", 101), Alert("abc", 0), Alert("abc", -3)},
       {"111111", 101, false, ""}, {}, ""},
      {"asking shows the request under way", liveAlerted, {types::NewPinRequestMsg{}}, {"111111", 101, true, ""},
       {newPin}, "accepted"},
      {"a new code replaces the code, is put in force and clears the alert", liveAlerted,
       {types::NewPinRequestMsg{}, given}, {"654321", 0, false, ""}, {newPin, "use pin 654321"}, "accepted"},
      {"a new code after a failure clears the failure",
       [&](Model& m) {
         liveAlerted(m);
         m.NewPinError = "no new join code: x";
       },
       {types::NewPinRequestMsg{}, given}, {"654321", 0, false, ""}, {newPin, "use pin 654321"}, "accepted"},
      {"a failed request changes nothing but says why", liveAlerted, {types::NewPinRequestMsg{}, failed},
       {"111111", 101, false, refused.message}, {newPin}, "accepted"},
      {"a request outside live is refused", Menu, {types::NewPinRequestMsg{}}, {"", 0, false, ""}, {},
       "no stream is live"},
      {"a request while stopping is refused", Stopping, {types::NewPinRequestMsg{}}, {"", 0, false, ""}, {},
       "no stream is live"},
      {"a request while one is under way is refused",
       [&](Model& m) {
         liveAlerted(m);
         m.NewPinPending = true;
       },
       {types::NewPinRequestMsg{}}, {"111111", 101, true, ""}, {}, "a new join code is already being asked for"},
      {"a result for another stream is stale", live,
       {types::NewPinResultMsg{"other", "999999", std::nullopt}}, {"111111", 0, false, ""}, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Model m = WaitingModel("server.test");
    c.from(m);
    Outcome all;
    // A copy, since the row is const and the request needs a Verdict made for this run.
    for (Msg msg : c.msgs) {
      if (auto* req = std::get_if<types::NewPinRequestMsg>(&msg)) req->Answer = std::make_shared<types::Verdict>();
      Collect(m.Update(msg), all);
    }
    const types::StatusView v = m.View();
    EXPECT_EQ((JoinCode{v.PinCode, v.WrongJoinCodes, v.NewPinPending, v.NewPinError}), c.want)
        << v.PinCode << " " << v.WrongJoinCodes << " " << v.NewPinPending << " " << v.NewPinError;
    EXPECT_EQ(all.calls, c.wantCalls);
    // Compares the last answer, and an empty text when there was none.
    EXPECT_EQ(all.answers.empty() ? "" : all.answers.back(), c.wantAnswer);
  }
}

// The request goes to the server the stream is on now.
TEST(Update, ANewCodeIsAskedOfTheCurrentServer) {
  Model m = WaitingModel("old.test");
  Live(m);
  (void)m.Update(types::ServerChangeMsg{"new.test"});
  // Step returns the effects of the request alone; the save and reconnects from the server change
  // were dropped with the earlier result.
  EXPECT_EQ(Step(m, types::NewPinRequestMsg{}).calls, std::vector<std::string>{"new pin host=new.test id=abc"});
}

// Smaller units stay once a larger one is there, even at zero: 3603 s is 1h0m3s. Hours are the
// largest unit and run past a day, so 90000 s is 25h0m0s.
TEST(FormatUptime, Table) {
  const std::pair<int, const char*> cases[] = {{0, "0s"},       {45, "45s"},      {60, "1m0s"},   {125, "2m5s"},
                                               {3603, "1h0m3s"}, {86399, "23h59m59s"}, {90000, "25h0m0s"}};
  for (auto [s, want] : cases) EXPECT_EQ(FormatUptime(std::chrono::seconds(s)), want) << s;
}

}  // namespace
}  // namespace orvane::orchestrator
