// The relay of one pane between its ttyd and the broadcast server: one
// session (session.cpp) after another.
//
// Threads. None of its own: the relay, its sessions and their handlers run
// on the loop's thread; blocking work runs on the loop's pool (see
// session.cpp). The state lives in a shared_ptr so that a callback of the
// link which destroys the relay (a stop told by its report) leaves the
// handler it came from something valid to return to; the destructor marks it
// destroyed and nothing is done for it afterwards.
//
// A deliberate stop ends the live session, whose last snapshot is then
// posted, or ends the wait between sessions at once. Short of that the relay
// never gives up: the sessions follow each other at the pace of a Backoff,
// so an outage of any length ends with the pane back on the air.
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "httpc/httpc.h"
#include "internal/broadcast/internal.h"
#include "internal/broadcast/session.h"
#include "internal/protocol/protocol.h"
#include "internal/protocol/records.h"
#include "internal/redact/redact.h"
#include "internal/tmux/tmux.h"
#include "internal/util/util.h"
#include "jsonutil/jsonutil.h"
#include "loop/loop.h"
#include "loop/timer.h"

namespace orvane::broadcast {

namespace {

// The final snapshot is posted during teardown, so it bounds how long a
// session's end may take.
constexpr std::chrono::milliseconds kSnapshotPostTimeout{10000};

using jsonutil::ordered_json;

}  // namespace

void postSnapshot(const std::string& url, const std::string& streamID, const PaneRef& pane) {
  auto cap = tmux::CapturePane(pane.session, pane.window);
  if (!cap) {
    util::Debugf("[broadcast] capture-pane error: %s\n", cap.error().message.c_str());
    return;
  }
  // The screen as a stream of one frame: secrets cut by colour changes are
  // found, and the layout is kept.
  redact::Stream redactor(redact::Active());
  protocol::Snapshot snapshot{.StreamID = streamID, .Screen = redactor.Feed(*cap)};
  snapshot.Screen += redactor.Flush();
  httpc::Request req = protocol::BuildRequest({}, protocol::Call::kSnapshot, jsonutil::Encode(snapshot), kSnapshotPostTimeout);
  req.url = url;
  auto resp = httpc::Do(req);
  if (!resp) {
    util::Debugf("[broadcast] snapshot post error: %s\n", resp.error().message.c_str());
    return;
  }
  util::Debugf("[broadcast] snapshot posted (%zu bytes)\n", cap->size());
}

struct Relay::State : std::enable_shared_from_this<Relay::State> {
  State(loop::Loop& l, RelayParams params, RelayLink link)
      : loop(l),
        shared(std::make_shared<RelayShared>()),
        backoff(params.options.reconnectDelay, params.options.maxReconnectDelay, params.options.stableConnection),
        wait(l.Io()) {
    shared->params = std::move(params);
    shared->link = std::move(link);
  }

  loop::Loop& loop;
  std::shared_ptr<RelayShared> shared;
  Backoff backoff;
  loop::Timer wait;  // between sessions
  std::shared_ptr<Session> session;
  std::chrono::steady_clock::time_point began;
  bool downTold = false, stopping = false, destroyed = false;
  std::vector<std::function<void()>> stopDone;

  void start() {
    if (stopping || destroyed) return;
    const std::string host = shared->link.serverHost ? shared->link.serverHost() : std::string();
    if (stopping || destroyed) return;
    began = std::chrono::steady_clock::now();
    session = std::make_shared<Session>(loop, shared, host, [this](bool connected) { ended(connected); });
    session->Start();
  }

  void ended(bool connected) {
    auto keep = shared_from_this();
    session.reset();
    if (stopping) return finishStop();
    if (connected) downTold = false;
    if (!downTold && shared->link.disconnected) shared->link.disconnected();
    if (destroyed || stopping) return;
    downTold = true;
    const auto pause = backoff.After(std::chrono::steady_clock::now() - began);
    util::Debugf("[broadcast] reconnecting pane %s in %lld ms\n", shared->params.paneId.c_str(),
                 static_cast<long long>(pause.count()));
    wait.After(pause, [this] { start(); });
  }

  // Stop's callbacks run from a handler of their own, never inside Stop.
  void finishStop() {
    loop.Post([keep = shared_from_this()] {
      auto done = std::move(keep->stopDone);
      for (auto& f : done)
        if (f && !keep->destroyed) f();
    });
  }
};

Relay::Relay(loop::Loop& loop, RelayParams params, RelayLink link)
    : state_(std::make_shared<State>(loop, std::move(params), std::move(link))) {
  util::DebugEnabled();  // read the environment at start
  state_->start();
}

Relay::~Relay() {
  State& s = *state_;
  s.destroyed = true;
  s.stopDone.clear();
  s.wait.Cancel();
  if (auto session = std::move(s.session)) {
    session->Forget();
    session->End(false);
  }
}

void Relay::SetPinHash(std::string hash) { state_->shared->params.pinHash = std::move(hash); }

void Relay::Reconnect() {
  if (state_->session && !state_->stopping) state_->session->End();
}

void Relay::OfferMetadata(std::string json) {
  RelayShared& s = *state_->shared;
  if (s.meta.size() >= kMetadataCapacity) {
    // The oldest waiting one; the one being written is no longer waiting.
    auto victim = s.meta.begin() + (s.metaSending ? 1 : 0);
    constexpr size_t kShownBytes = 80;
    ++s.metaDropped;
    std::fprintf(stderr, "[broadcast] metadata queue full: dropped %s (%llu dropped in all)\n",
                 victim->substr(0, kShownBytes).c_str(), static_cast<unsigned long long>(s.metaDropped));
    s.meta.erase(victim);
  }
  s.meta.push_back(std::move(json));
  if (state_->session) state_->session->MetadataOffered();
}

uint64_t Relay::MetadataDropped() const { return state_->shared->metaDropped; }

void Relay::Stop(std::function<void()> done) {
  State& s = *state_;
  s.stopDone.push_back(std::move(done));
  if (s.stopping) {
    if (!s.session) s.finishStop();
    return;
  }
  s.stopping = true;
  s.wait.Cancel();
  if (s.session) s.session->End();
  else s.finishStop();
}

}  // namespace orvane::broadcast
