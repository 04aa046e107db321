// The chat connection of a broadcast: the viewer count and the join-code
// alerts come through it.
//
// Threads. None of its own: everything runs on the loop's thread.

#include "internal/broadcast/broadcast.h"
#include "internal/broadcast/wsclient.h"
#include "internal/protocol/protocol.h"
#include "internal/types/records.h"
#include "internal/util/util.h"
#include "jsonutil/jsonutil.h"
#include "loop/loop.h"
#include "loop/timer.h"

namespace orvane::broadcast {

namespace {

// Chat messages are short lines and counts.
constexpr size_t kChatMaxMessageBytes = 1u << 20;

}  // namespace

// Holds one connection at a time and moves in a circle: after() waits, connect() dials, opened()
// joins and reads, ended() picks the next pause. The connection handlers hold a shared_ptr to this
// state, so it outlives a Chat destroyed inside one of its own report calls.
struct Chat::State : std::enable_shared_from_this<Chat::State> {
  State(loop::Loop& l, std::function<std::string()> host, std::string id, types::ReportFunc r, RelayOptions o)
      : loop(l),
        serverHost(std::move(host)),
        streamID(std::move(id)),
        report(std::move(r)),
        options(o),
        backoff(o.reconnectDelay, o.maxReconnectDelay, o.stableConnection),
        wait(l.Io()) {}

  loop::Loop& loop;
  std::function<std::string()> serverHost;
  const std::string streamID;
  types::ReportFunc report;
  const RelayOptions options;
  Backoff backoff;
  loop::Timer wait;
  std::shared_ptr<WsClient> conn;
  std::chrono::steady_clock::time_point began;
  bool stopped = false;

  // The callback holds a plain this, so the timer does not keep the state alive; stop() cancels it
  // before the Chat lets go.
  void after(std::chrono::milliseconds pause) {
    wait.After(pause, [this] { connect(); });
  }

  void connect() {
    if (stopped) return;
    const std::string host = serverHost ? serverHost() : std::string();
    began = std::chrono::steady_clock::now();
    // Stored before Open(), because the join and ended() go ahead only for the client still in
    // conn.
    conn = WsClient::Make(loop);
    WsLimits limits;
    limits.handshake = options.connectTimeout;
    limits.maxMessageBytes = kChatMaxMessageBytes;
    // Like the relay: TLS for a remote host, so a remote server's viewer
    // count arrives too.
    conn->Open({host, protocol::kChatSocketPath, "", !protocol::IsLocalHost(host)}, limits,
               [self = shared_from_this(), c = conn, host](errors::Status st) {
                 if (!st) {
                   util::Debugf("[broadcast] chat connect error: %s\n", st.error().message.c_str());
                   return self->ended(c);
                 }
                 self->opened(c, host);
               });
  }

  void opened(const std::shared_ptr<WsClient>& c, const std::string& host) {
    if (report) report(types::ChatConnectedMsg{host});
    // The report may have run code that stopped or reconnected this chat; c is then closed and
    // must send no join.
    if (stopped || conn != c) return;
    types::ChatMsg join;
    join.Type = "join";
    join.Username = "Broadcaster";
    join.StreamID = streamID;
    c->Send(jsonutil::Compact(types::ToJson(join)), true);
    auto self = shared_from_this();
    // Any opcode is read: what parses as a chat message is one.
    c->Start({[self](std::string data, bool) {
                auto j = jsonutil::Parse(data);
                if (!j) return;
                types::ChatMsg msg;
                if (!types::FromJson(*j, msg)) return;
                if (self->report && !self->stopped) self->report(types::ChatMsgReceived{std::move(msg)});
              },
              [self, c](const errors::Error&, bool) { self->ended(c); },
              {}});
  }

  // A late end of a client that reconnect() or stop() already dropped is ignored. Counted again,
  // it would rearm the timer with a second, doubled pause: with the defaults, a base of 4000 ms
  // instead of 2000 after a first loss.
  void ended(const std::shared_ptr<WsClient>& c) {
    if (stopped || conn != c) return;
    conn.reset();
    // The time runs from the dial, so a slow handshake counts towards stableConnection.
    const auto pause = backoff.After(std::chrono::steady_clock::now() - began);
    util::Debugf("[broadcast] chat reconnecting in %lld ms\n", static_cast<long long>(pause.count()));
    after(pause);
  }

  // During a pause conn is null and nothing happens: the waiting attempt will ask serverHost()
  // anyway.
  void reconnect() {
    if (!conn) return;
    auto c = conn;
    c->Close();
    ended(c);
  }

  // The flag goes up first so that an end reported later schedules nothing. A second call, as when
  // the destructor follows Stop(), finds conn empty.
  void stop() {
    stopped = true;
    wait.Cancel();
    if (auto c = std::move(conn)) c->Close();
  }
};

Chat::Chat(loop::Loop& loop, std::function<std::string()> serverHost, std::string streamID, types::ReportFunc report,
           RelayOptions options)
    : state_(std::make_shared<State>(loop, std::move(serverHost), std::move(streamID), std::move(report), options)) {
  state_->after(options.reconnectDelay);
}

Chat::~Chat() { state_->stop(); }

void Chat::Reconnect() { state_->reconnect(); }

void Chat::Stop() { state_->stop(); }

}  // namespace orvane::broadcast
