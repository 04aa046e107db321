#include "internal/types/status.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/types/events.h"

namespace orvane::types {
namespace {

std::vector<std::string> drain(const queue::QueuePtr<std::string>& q) {
  std::vector<std::string> out;
  while (auto v = q->TryPop()) out.push_back(*v);
  return out;
}

TEST(SharedStatus, FreshThenPublishedCopies) {
  SharedStatus s;
  StatusView fresh = s.Snapshot();
  EXPECT_EQ(fresh.Phase, Phase::kMenu);
  EXPECT_EQ(fresh.Viewers, 0);
  EXPECT_EQ(fresh.StreamID, "");
  EXPECT_FALSE(fresh.Panes);
  EXPECT_TRUE(s.EventSubscribers.empty());

  StatusView v;
  v.Phase = Phase::kLive;
  v.StreamID = "abc";
  v.Panes = std::vector<PaneStatus>{{"main", "Main", true}};
  s.Publish(v);
  StatusView got = s.Snapshot();
  v.StreamID = "changed after publishing";
  EXPECT_EQ(got.StreamID, "abc") << "readers get a copy, not the publisher's record";
  EXPECT_EQ(got.Phase, Phase::kLive);
  ASSERT_TRUE(got.Panes);
  EXPECT_EQ((*got.Panes)[0].PaneId, "main");
}

// An event nobody listens to is dropped, not kept for a later subscriber,
// which gets only what is broadcast after it joined.
TEST(EventBus, EventWithoutSubscribersIsNotReplayed) {
  SharedStatus s;
  s.BroadcastEvent(PhaseEvent("starting"));
  auto late = s.Subscribe();
  EXPECT_EQ(late->TryPop(), std::nullopt);
  s.BroadcastEvent(PhaseEvent("live"));
  EXPECT_EQ(late->TryPop(), std::optional<std::string>(PhaseEvent("live")));
  EXPECT_EQ(late->TryPop(), std::nullopt);
}

TEST(Phase, OneTextForm) {
  const std::pair<Phase, const char*> cases[] = {
      {Phase::kMenu, "menu"}, {Phase::kStarting, "starting"}, {Phase::kLive, "live"}, {Phase::kStopping, "stopping"}};
  for (auto [p, text] : cases) EXPECT_EQ(PhaseText(p), text);
}

TEST(EventBus, SlowSubscriberLosesLinesNotOthers) {
  SharedStatus s;
  auto slow = s.Subscribe();
  auto fast = s.Subscribe();
  EXPECT_EQ(slow->Capacity(), 32u);
  std::vector<std::string> fastGot;
  for (int i = 0; i < 40; ++i) {
    s.BroadcastEvent("line " + std::to_string(i));
    if (auto v = fast->TryPop()) fastGot.push_back(*v);
  }
  auto slowGot = drain(slow);
  ASSERT_EQ(slowGot.size(), 32u);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(slowGot[i], "line " + std::to_string(i));
  ASSERT_EQ(fastGot.size(), 40u);
  EXPECT_EQ(fastGot.back(), "line 39");
  // Still subscribed after losing lines.
  s.BroadcastEvent("again");
  EXPECT_EQ(slow->TryPop(), "again");
}

TEST(EventBus, UnsubscribeClosesAndKeepsOthersInOrder) {
  SharedStatus s;
  auto a = s.Subscribe();
  auto b = s.Subscribe();
  auto c = s.Subscribe();
  s.Unsubscribe(b);
  EXPECT_TRUE(b->Closed());
  ASSERT_EQ(s.EventSubscribers.size(), 2u);
  EXPECT_EQ(s.EventSubscribers[0].lines, a);
  EXPECT_EQ(s.EventSubscribers[1].lines, c);
  s.BroadcastEvent("x");
  EXPECT_EQ(drain(a), std::vector<std::string>{"x"});
  EXPECT_EQ(drain(c), std::vector<std::string>{"x"});
  EXPECT_TRUE(drain(b).empty());
  EXPECT_EQ(b->Pop(), std::nullopt);

  // A queue that was never registered is still closed.
  auto stray = queue::Make<std::string>(32);
  s.Unsubscribe(stray);
  EXPECT_TRUE(stray->Closed());
  EXPECT_EQ(s.EventSubscribers.size(), 2u);
}

TEST(EventBus, ProducersNeverBlockAndEachProducersOrderHolds) {
  SharedStatus s;
  auto reader = s.Subscribe();
  auto stuck = s.Subscribe();  // never read
  constexpr int kPerProducer = 500;
  std::atomic<bool> done{false};
  std::vector<std::string> got;
  std::thread consumer([&] {
    while (true) {
      std::string v;
      auto st = reader->PopFor(v, std::chrono::milliseconds(20));
      if (st == queue::PopStatus::kItem) got.push_back(v);
      else if (st == queue::PopStatus::kClosed || done) break;
    }
  });
  std::thread p1([&] {
    for (int i = 0; i < kPerProducer; ++i) s.BroadcastEvent("a" + std::to_string(i));
  });
  std::thread p2([&] {
    for (int i = 0; i < kPerProducer; ++i) s.BroadcastEvent("b" + std::to_string(i));
  });
  p1.join();
  p2.join();
  s.Unsubscribe(reader);
  done = true;
  consumer.join();
  // Whatever arrived from one producer arrived in its order.
  int lastA = -1, lastB = -1;
  for (const auto& v : got) {
    int n = std::stoi(v.substr(1));
    int& last = v[0] == 'a' ? lastA : lastB;
    EXPECT_GT(n, last) << v;
    last = n;
  }
  EXPECT_EQ(stuck->Size(), 32u);
}

// The status as lines for those who ask: a line for each copy that differs
// from the last one sent other than in its uptime, none for the rest, none
// to subscribers of the other lines only; the wake is rung for each line
// queued.
TEST(EventBus, StatusLinesOnChangeOnly) {
  SharedStatus s;
  int wakes = 0;
  auto screen = s.Subscribe(Subscription{.status = true, .wake = [&] { ++wakes; }});
  auto other = s.Subscribe();
  StatusView v;
  v.Phase = Phase::kLive;
  v.StreamID = "s1";
  v.Uptime = "1s";
  v.Panes = std::vector<PaneStatus>{{"main", "Main", true}};
  s.Publish(v);
  auto lines = drain(screen);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            R"({"failed":[],"metadataDropped":0,"panes":[{"paneId":"main","name":"Main","active":true}],)"
            R"("pendingImages":0,"phase":"live","pinCode":"","reconnecting":[],"redact":true,"redactions":0,)"
            R"("streamId":"s1","type":"status","uptime":"1s","url":"","viewers":0})");
  EXPECT_EQ(wakes, 1);

  struct Change {
    const char* what;
    void (*apply)(StatusView&);
    bool sent;
  };
  const Change changes[] = {
      {"uptime only", [](StatusView& x) { x.Uptime = "2s"; }, false},
      {"same again", [](StatusView&) {}, false},
      {"viewers", [](StatusView& x) { x.Viewers = 4; }, true},
      {"a relay away", [](StatusView& x) { x.Reconnecting = {"main"}; }, true},
      {"a redaction", [](StatusView& x) { x.Redactions = 1; }, true},
      {"a pane", [](StatusView& x) { x.Panes->push_back({"pane2", "Pane 2", false}); }, true},
      {"live since", [](StatusView& x) { x.LiveSince = std::chrono::steady_clock::now(); }, false},
      {"uptime again", [](StatusView& x) { x.Uptime = "3s"; }, false},
  };
  for (const auto& c : changes) {
    c.apply(v);
    s.Publish(v);
    EXPECT_EQ(drain(screen).size(), c.sent ? 1u : 0u) << c.what;
  }
  EXPECT_EQ(wakes, 5);
  EXPECT_TRUE(drain(other).empty()) << "status lines for a subscriber that did not ask";

  // The line says how old the stream is, in whole seconds.
  v.LiveSince = std::chrono::steady_clock::now() - std::chrono::seconds(125);
  v.Viewers = 5;
  s.Publish(v);
  lines = drain(screen);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("uptimeSeconds":125,)"), std::string::npos) << lines[0];

  // Copies nobody saw are not held against the next subscriber: back to an
  // earlier copy is a line again.
  s.Unsubscribe(screen);
  v.Viewers = 6;
  s.Publish(v);
  auto late = s.Subscribe(Subscription{.status = true});
  v.Viewers = 5;
  s.Publish(v);
  EXPECT_EQ(drain(late).size(), 1u);
}

// The join code's news is in the status only while there is some, in its
// place among the keys; each piece of it is a change the screens are sent.
TEST(StatusJSON, JoinCodeNewsOnlyWhileThereIsSome) {
  StatusView v;
  v.Phase = Phase::kLive;
  v.StreamID = "s1";
  v.PinCode = "123456";
  const std::string quiet =
      R"({"failed":[],"metadataDropped":0,"pendingImages":0,"phase":"live","pinCode":"123456","reconnecting":[],)"
      R"("redact":true,"redactions":0,"streamId":"s1","uptime":"","url":"","viewers":0})";
  EXPECT_EQ(jsonutil::Compact(StatusJSON(v)), quiet);
  v.WrongJoinCodes = 101;
  v.NewPinPending = true;
  v.NewPinError = "server answered 500";
  EXPECT_EQ(jsonutil::Compact(StatusJSON(v)),
            R"({"failed":[],"metadataDropped":0,"newPinError":"server answered 500","newPinPending":true,)"
            R"("pendingImages":0,"phase":"live","pinCode":"123456","reconnecting":[],"redact":true,"redactions":0,)"
            R"("streamId":"s1","uptime":"","url":"","viewers":0,"wrongJoinCodes":101})");

  // A failed start's reason, likewise, only after one.
  v = StatusView{};
  v.StartError = "failed to spawn main pane: no ttyd";
  EXPECT_EQ(jsonutil::Compact(StatusJSON(v)),
            R"({"failed":[],"metadataDropped":0,"pendingImages":0,"phase":"menu","pinCode":"","reconnecting":[],)"
            R"("redact":true,"redactions":0,"startError":"failed to spawn main pane: no ttyd","streamId":"","uptime":"",)"
            R"("url":"","viewers":0})");

  SharedStatus s;
  auto screen = s.Subscribe(Subscription{.status = true});
  StatusView w;
  s.Publish(w);
  drain(screen);
  const std::pair<const char*, void (*)(StatusView&)> changes[] = {
      {"an alert", [](StatusView& x) { x.WrongJoinCodes = 101; }},
      {"a higher count", [](StatusView& x) { x.WrongJoinCodes = 150; }},
      {"a request under way", [](StatusView& x) { x.NewPinPending = true; }},
      {"its failure", [](StatusView& x) { x.NewPinPending = false, x.NewPinError = "e"; }},
      {"a new code", [](StatusView& x) { x.NewPinError.clear(), x.WrongJoinCodes = 0, x.PinCode = "654321"; }},
  };
  for (const auto& [what, apply] : changes) {
    apply(w);
    s.Publish(w);
    EXPECT_EQ(drain(screen).size(), 1u) << what;
  }
}

}  // namespace
}  // namespace orvane::types
