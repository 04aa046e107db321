#include "internal/orchestrator/orchestrator.h"

#include <signal.h>

#include <condition_variable>
#include <cstdio>
#include <list>
#include <map>
#include <mutex>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "internal/auth/auth.h"
#include "internal/broadcast/broadcast.h"
#include "internal/redact/redact.h"
#include "internal/tmux/tmux.h"
#include "internal/tmux/watch.h"
#include "internal/util/util.h"
#include "loop/loop.h"
#include "loop/timer.h"

namespace orvane::orchestrator {

using Clock = std::chrono::steady_clock;

// Everything below is the loop's, touched on its thread only, except the
// three fields under doneMu (the end of the state machine and of the
// relays, waited for by the thread that calls WaitQuit and Shutdown).
struct Orchestrator::Impl {
  Impl(types::SharedStatus& s, Options o) : status(s), options(std::move(o)), work(options.work) {
    model = WaitingModel(options.ServerHost);
    model.ResumeStreamID = options.ResumeStreamID;
    model.ResumeMode = options.ResumeMode;
  }

  types::SharedStatus& status;
  Options options;
  const Work& work;
  loop::Loop loop;
  Model model;
  bool quit = false;
  bool shutDown = false;  // the owner's thread only

  // A pane's forwarding: its relay, and the watch on its terminal server.
  struct Forward {
    std::unique_ptr<broadcast::Relay> relay;
    std::function<void()> forgetExit;
  };
  std::map<std::string, Forward> forwards;  // by pane id
  std::list<std::unique_ptr<broadcast::Relay>> stopping;  // relays ending (their last snapshot)
  std::unique_ptr<broadcast::Chat> chat;
  std::unique_ptr<tmux::SessionWatch> watch;
  bool watchStopping = false;
  std::unique_ptr<auth::TokenRefreshLoop> refresh;
  std::unique_ptr<loop::Timer> uptime, lobby, grace;
  std::list<loop::Timer> later;  // delayed metadata
  std::optional<boost::asio::signal_set> signals;

  std::mutex doneMu;  // guards quitDone and relaysDone
  std::condition_variable doneCv;
  bool quitDone = false;
  bool relaysDone = false;

  void report(types::OrchestratorMsg m) {
    loop.Post([this, m = std::move(m)]() mutable { deliver(std::move(m)); });
  }

  void deliver(types::OrchestratorMsg m) {
    if (quit) return;
    Effects fx = model.Update(m);
    publish();
    for (auto& e : fx) std::visit([this](auto& x) { run(x); }, e);
  }

  void publish() {
    types::StatusView v = model.View();
    // Kept by the relays and the redactor, not by the model.
    v.Redact = redact::Active()->Enabled();
    v.Redactions = redact::Count();
    for (const auto& [id, f] : forwards)
      if (f.relay) v.MetadataDropped += static_cast<int64_t>(f.relay->MetadataDropped());
    status.Publish(std::move(v));
  }

  broadcast::Relay* relayOf(const std::string& paneId) {
    auto it = forwards.find(paneId);
    return it == forwards.end() ? nullptr : it->second.relay.get();
  }

  // Ends a pane's forwarding; its relay goes once its last snapshot is out.
  void endForward(const std::string& paneId, std::function<void()> then = {}) {
    auto it = forwards.find(paneId);
    if (it == forwards.end()) {
      if (then) then();
      return;
    }
    if (it->second.forgetExit) it->second.forgetExit();
    auto relay = std::move(it->second.relay);
    forwards.erase(it);
    if (!relay) {
      if (then) then();
      return;
    }
    broadcast::Relay* r = relay.get();
    stopping.push_back(std::move(relay));
    r->Stop([this, r, then = std::move(then)] {
      stopping.remove_if([r](const auto& p) { return p.get() == r; });
      if (then) then();
      noteRelaysDone();
    });
  }

  // The end's wait is over once every relay has ended and the watch has
  // taken its hooks away.
  void noteRelaysDone() {
    if (!forwards.empty() || !stopping.empty() || watchStopping) return;
    {
      std::lock_guard<std::mutex> lk(doneMu);
      relaysDone = true;
    }
    doneCv.notify_all();
  }

  void ensureWatch(const std::string& session) {
    if (watch) return;
    tmux::WatchOptions o;
    o.currentWindow = [this](const std::string& window) { report(types::CurrentWindowMsg{window}); };
    watch = std::make_unique<tmux::SessionWatch>(loop, session, std::move(o));
  }

  // --- effects ---

  void run(const Answer& a) {
    if (a.Refusal.empty()) types::Accept(a.Verdict);
    else types::Refuse(a.Verdict, a.Refusal);
  }
  void run(const Event& e) { status.BroadcastEvent(e.Line); }
  void run(const Log& l) { std::fprintf(stderr, "%s\n", l.Line.c_str()); }
  void run(const Quit&) {
    quit = true;
    uptime.reset();
    lobby.reset();
    // The owner quit from the lobby: its attach ends with the lobby, and so
    // does the orchestrator. After a stop the lobby is long gone already.
    loop.InOrder(work.KillLobby);
    {
      std::lock_guard<std::mutex> lk(doneMu);
      quitDone = true;
    }
    doneCv.notify_all();
  }

  void run(const StartStream& s) {
    stream::StartRequest r{s.ShareProjectInfo, s.ResumeStreamID, s.ClaudeResumeID, s.ServerHost};
    loop.Compute([w = work.StartStream, r] { return w(r); }, [this](stream::StartResult result) {
      if (auto* started = std::get_if<types::StreamStartedMsg>(&result)) {
        started->At = Clock::now();
        // One refresher while a stream runs: the relays and hooks need a
        // fresh access token for as long as it lasts.
        refresh = auth::StartTokenRefreshLoop(loop);
        return deliver(std::move(*started));
      }
      deliver(std::get<types::StreamErrorMsg>(std::move(result)));
    });
  }

  void run(const StopStream& s) {
    std::fprintf(stderr, "[stop] Graceful shutdown: waiting %llds for final metadata flush...\n",
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(work.StopGrace).count()));
    loop.InOrder([w = work.BeginStop, s] { w(s); }, [this, s] {
      grace = std::make_unique<loop::Timer>(loop.Io());
      grace->After(work.StopGrace, [this, s] {
        loop.InOrder([w = work.FinishStop, s] { w(s); }, [this] { deliver(types::StreamStoppedMsg{}); });
      });
    });
  }

  void run(const SpawnPane& s) {
    stream::PaneRequest r{s.Session, s.StreamID, s.PaneId, s.Name, "", s.Env};
    loop.Compute([w = work.SpawnPane, r] { return w(r); },
                 [this, id = s.PaneId](errors::Result<types::PaneInfo> pane) {
                   if (!pane) return deliver(types::PaneAddFailedMsg{id, pane.error()});
                   deliver(types::PaneSpawnedMsg{std::move(*pane)});
                 });
  }

  void run(const StartRelay& s) {
    const std::string paneId = s.Pane.PaneId;
    ensureWatch(tmux::StreamSession(s.StreamID));
    broadcast::RelayParams p;
    p.streamID = s.StreamID;
    p.paneId = paneId;
    p.ttydPort = s.Pane.TtydPort;
    p.pinHash = s.KeyboardPin.empty() ? "" : util::SHA256Hex(s.KeyboardPin);
    p.options.maxReconnectDelay = util::ReconnectMaxDelay(broadcast::kReconnectMaxDelay);
    broadcast::RelayLink link;
    link.serverHost = [this] { return model.ServerHost; };
    link.connected = [this, paneId](const std::string& host) { report(types::RelayConnectedMsg{paneId, host}); };
    link.disconnected = [this, paneId] { report(types::RelayDownMsg{paneId}); };
    link.paneSize = [this, paneId]() -> std::optional<std::pair<int, int>> {
      if (!watch) return std::nullopt;
      return watch->Size(paneId);
    };
    Forward f;
    f.relay = std::make_unique<broadcast::Relay>(loop, std::move(p), std::move(link));
    // A terminal server that ends on its own takes its pane off the air; one
    // killed on purpose (a close, the stop) ends the same way.
    if (s.Pane.TtydPID > 0)
      f.forgetExit = loop.WatchExit(static_cast<pid_t>(s.Pane.TtydPID), [this, paneId] {
        if (auto it = forwards.find(paneId); it != forwards.end()) it->second.forgetExit = nullptr;
        util::Debugf("[pane:%s] ttyd exited; stopping the relay\n", paneId.c_str());
        endForward(paneId, [this, paneId] { deliver(types::PaneTerminalEndedMsg{paneId}); });
      });
    forwards[paneId] = std::move(f);
    relaysDoneReset();
  }

  void relaysDoneReset() {
    std::lock_guard<std::mutex> lk(doneMu);
    relaysDone = false;
  }

  void run(const ClosePane& c) {
    // The relay goes before its terminal server: killed and reaped on the
    // pool, the server's pid would no longer tell the watch anything.
    endForward(c.PaneId);
    loop.InOrder([w = work.ClosePane, c] { w(c); }, [this, id = c.PaneId] { deliver(types::PaneClosedMsg{id}); });
  }

  void run(const SelectWindow& s) { loop.InOrder([w = work.SelectWindow, s] { w(s); }); }
  void run(const SetOption& o) { loop.InOrder([w = work.SetOption, o] { w(o); }); }
  void run(const SaveSession& s) { loop.InOrder([w = work.SaveSession, s] { w(s); }); }
  void run(const KillProcess& k) { loop.InOrder([w = work.KillProcess, pid = k.Pid] { w(pid); }); }

  void run(const RestartAgent& r) {
    loop.Compute([w = work.RestartAgent, r, env = model.ServerEnv] { return w(r, env); },
                 [this, id = r.PaneId](errors::Status st) {
                   deliver(types::ClaudeRestartedMsg{id, st ? std::nullopt : std::optional(st.error())});
                 });
  }

  void run(const NewPin& n) {
    loop.Compute([w = work.NewPin, n] { return w(n); }, [this, id = n.StreamID](errors::Result<std::string> pin) {
      if (!pin) return deliver(types::NewPinResultMsg{id, "", pin.error()});
      deliver(types::NewPinResultMsg{id, *pin, std::nullopt});
    });
  }

  void run(const UseKeyboardPin& u) {
    const std::string hash = u.Pin.empty() ? "" : util::SHA256Hex(u.Pin);
    for (auto& [id, f] : forwards)
      if (f.relay) f.relay->SetPinHash(hash);
  }

  void run(const SendMetadata& m) {
    if (m.Delay.count() <= 0) {
      if (auto* r = relayOf(m.PaneId)) r->OfferMetadata(m.JSON);
      return;
    }
    later.emplace_back(loop.Io());
    auto it = std::prev(later.end());
    it->After(m.Delay, [this, it, m] {
      if (auto* r = relayOf(m.PaneId)) r->OfferMetadata(m.JSON);
      later.erase(it);
    });
  }

  void run(const Tick& t) {
    if (!uptime) uptime = std::make_unique<loop::Timer>(loop.Io());
    uptime->After(t.Delay, [this] { deliver(types::UptimeTickMsg{Clock::now()}); });
  }

  void run(const KillLobby& k) {
    // Ending the lobby ends the owner's attach to it, and the orchestrator
    // then follows the owner into the stream's session.
    if (!lobby) lobby = std::make_unique<loop::Timer>(loop.Io());
    lobby->After(k.Delay, [this] { loop.InOrder(work.KillLobby); });
  }

  void run(const Reconnect& r) {
    if (!r.PaneId.empty()) {
      if (auto* relay = relayOf(r.PaneId)) relay->Reconnect();
      return;
    }
    for (auto& [id, f] : forwards)
      if (f.relay) f.relay->Reconnect();
  }
  void run(const ReconnectChat&) {
    if (chat) chat->Reconnect();
  }

  // --- the end ---

  // On the loop: every relay ends (with its last snapshot), and the chat,
  // the watch and the timers go.
  void wind() {
    quit = true;
    uptime.reset();
    lobby.reset();
    grace.reset();
    later.clear();
    if (chat) chat->Stop();
    chat.reset();
    std::vector<std::string> ids;
    for (const auto& [id, f] : forwards) ids.push_back(id);
    for (const auto& id : ids) endForward(id);
    if (watch) {
      watchStopping = true;
      watch->Stop([this] {
        watchStopping = false;
        noteRelaysDone();
      });
    }
    noteRelaysDone();
    if (signals) signals->cancel();
    refresh.reset();
  }
};

Orchestrator::Orchestrator(types::SharedStatus& status, Options options)
    : impl_(std::make_unique<Impl>(status, std::move(options))) {
  impl_->publish();
}

Orchestrator::~Orchestrator() { Shutdown(std::chrono::milliseconds(0)); }

void Orchestrator::Start(std::function<void()> onStopSignal) {
  Impl& o = *impl_;
  o.loop.Start();
  o.loop.Post([&o, onStopSignal = std::move(onStopSignal)] {
    if (onStopSignal) {
      o.signals.emplace(o.loop.Io(), SIGINT, SIGTERM);
      o.signals->async_wait([onStopSignal](boost::system::error_code ec, int) {
        if (!ec) onStopSignal();
      });
    }
    if (!o.options.chat) return;
    broadcast::RelayOptions options;
    options.maxReconnectDelay = util::ReconnectMaxDelay(broadcast::kReconnectMaxDelay);
    // Each attempt goes to the server the state names then, so a server
    // change moves the chat too.
    o.chat = std::make_unique<broadcast::Chat>(
        o.loop, [&o] { return o.model.ServerHost; }, "default",
        [&o](types::OrchestratorMsg m) { o.report(std::move(m)); }, options);
  });
}

void Orchestrator::Send(types::OrchestratorMsg m) { impl_->report(std::move(m)); }

bool Orchestrator::WaitQuit(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lk(impl_->doneMu);
  return impl_->doneCv.wait_for(lk, d, [this] { return impl_->quitDone; });
}

void Orchestrator::Shutdown(std::chrono::milliseconds relayWait) {
  Impl& o = *impl_;
  if (o.shutDown) return;
  o.shutDown = true;
  o.loop.Post([&o] { o.wind(); });
  {
    std::unique_lock<std::mutex> lk(o.doneMu);
    o.doneCv.wait_for(lk, relayWait, [&o] { return o.relaysDone; });
  }
  // Whatever is still running now is cut short: the loop stops, and
  // the relays, chat and watch are destroyed on the loop before it does.
  o.loop.Post([&o] {
    o.forwards.clear();
    o.stopping.clear();
    o.watch.reset();
    o.signals.reset();
  });
  o.loop.Stop();
}

}  // namespace orvane::orchestrator
