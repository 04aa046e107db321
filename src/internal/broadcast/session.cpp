// One relay session between a pane's ttyd and the broadcast server.
//
// Threads. Everything here runs on the loop's thread: no lock. Blocking work
// goes to the loop's pool and comes back: ttyd's token, tmux (the pane's
// size, its attached clients, keys typed, the snapshot's capture) and the
// HTTP posts (snapshots, url_detected). Keys go to tmux one batch at a time
// per session, in the order they came, and anything for ttyd that came after
// them waits until they are typed.
//
// Everything the session sends of the owner's data goes through the
// redactor: terminal output (one server message per ttyd message, except that
// a tail which could begin a secret waits for the next one, at most
// redact::kHoldBound), snapshots, url_detected and the queued metadata.
#include "internal/broadcast/session.h"

#include "httpc/httpc.h"
#include "internal/auth/auth.h"
#include "internal/broadcast/wsclient.h"
#include "internal/protocol/protocol.h"
#include "internal/tmux/tmux.h"
#include "internal/util/util.h"
#include "jsonutil/jsonutil.h"
#include "loop/loop.h"

namespace orvane::broadcast {

namespace {

// ttyd is local; a ttyd that accepts and never answers must not stall a session.
constexpr std::chrono::milliseconds kTokenFetchTimeout{10000};
// A server that says nothing this long is pinged at half of it, and dropped
// when it stays silent: a vanished peer must end the session.
constexpr std::chrono::milliseconds kServerIdle{60000};
// What the server may send the relay is small (keys, a resize, a ping).
constexpr size_t kServerMaxMessageBytes = 1u << 20;
// Output waiting for a slow server: past this ttyd is no longer read, so the
// terminal slows down rather than the relay's memory growing.
constexpr size_t kOutputHighWater = 1u << 20;
// Keyboard messages that arrive while a batch is typed go together, up to
// this many, with one tmux call: starting tmux costs more than what it types.
constexpr size_t kMaxKeyBatch = 32;
// Input waiting for tmux: past this the server is no longer read.
constexpr size_t kMaxQueuedInput = 256;

using jsonutil::ordered_json;

std::string sizeJSON(Session::Size s) {
  ordered_json j = ordered_json::object();
  j["columns"] = s.first;
  j["rows"] = s.second;
  return jsonutil::Compact(j);
}

// ttyd's own token; "" whenever it cannot be had.
std::string fetchTtydToken(const std::string& ttydAddr) {
  httpc::Request req;
  req.url = "http://" + ttydAddr + "/token";
  req.timeout = kTokenFetchTimeout;
  auto resp = httpc::Do(req);
  if (!resp) return "";
  auto j = jsonutil::Parse(resp->body);
  if (!j || !j->is_object()) return "";
  auto it = j->find("token");
  if (it == j->end() || !it->is_string()) return "";
  return it->get<std::string>();
}

WsLimits limits(const RelayOptions& o, std::chrono::milliseconds idle, size_t maxMessage) {
  WsLimits l;
  l.handshake = o.connectTimeout;
  l.idle = idle;
  l.maxMessageBytes = maxMessage;
  return l;
}

}  // namespace

struct Session::Prepared {
  std::string ttydToken, accessToken;
  std::optional<Size> size;
};

Session::Session(loop::Loop& loop, std::shared_ptr<RelayShared> shared, std::string serverHost,
                 std::function<void(bool connected)> ended)
    : loop_(loop),
      shared_(std::move(shared)),
      host_(std::move(serverHost)),
      pane_{tmux::StreamSession(shared_->params.streamID), shared_->params.paneId},
      ended_(std::move(ended)),
      redactor_(redact::Active()),
      holdTimer_(loop.Io()),
      sizeTimer_(loop.Io()),
      snapshotTimer_(loop.Io()) {}

Session::~Session() = default;

void Session::Start() {
  ttyd_ = WsClient::Make(loop_);
  const std::string addr = "localhost:" + std::to_string(shared_->params.ttydPort);
  ttyd_->Open({addr, "/ws", "tty", false}, limits(shared_->params.options, {}, WsLimits{}.maxMessageBytes),
              [self = shared_from_this()](errors::Status st) {
                if (self->over_) return;
                if (!st) {
                  util::Debugf("[broadcast] ttyd connect error: %s\n", st.error().message.c_str());
                  return self->End();
                }
                self->prepare();
              });
}

// ttyd's token, the pane's size and our access token, on the pool.
void Session::prepare() {
  const std::optional<Size> known = shared_->link.paneSize ? shared_->link.paneSize() : std::nullopt;
  const std::string addr = "localhost:" + std::to_string(shared_->params.ttydPort);
  loop_.Compute(
      [addr, known, pane = pane_] {
        Prepared p;
        p.ttydToken = fetchTtydToken(addr);
        p.size = known ? known : tmux::PaneSize(pane.session, pane.window);
        if (auto tok = auth::GetValidToken(); tok && !tok->access_token.empty()) p.accessToken = tok->access_token;
        return p;
      },
      [self = shared_from_this()](Prepared p) {
        if (self->over_) return;
        self->sendInit(p);
        self->dialServer(p.accessToken);
      });
}

// Without a size the terminal server's tmux client would be 80x24, and the
// first redraw, the only copy of what the pane drew before this session,
// would not hold the whole pane.
void Session::sendInit(const Prepared& p) {
  ordered_json init = ordered_json::object();
  init["AuthToken"] = p.ttydToken;
  size_ = p.size;
  if (size_) {
    init["columns"] = size_->first;
    init["rows"] = size_->second;
    util::Debugf("[broadcast] sending ttyd init with size %dx%d\n", size_->first, size_->second);
  } else {
    util::Debugf("[broadcast] WARNING: could not get the pane's size\n");
  }
  ttyd_->Send(jsonutil::Compact(init), true);
}

void Session::dialServer(const std::string& accessToken) {
  const RelayParams& params = shared_->params;
  server_ = WsClient::Make(loop_);
  server_->Open({host_, protocol::BroadcastSocketTarget(params.streamID, params.paneId), "",
                 !protocol::IsLocalHost(host_), accessToken},
                limits(params.options, kServerIdle, kServerMaxMessageBytes),
                [self = shared_from_this()](errors::Status st) {
                  if (self->over_) return;
                  if (!st) {
                    util::Debugf("[broadcast] server connect error: %s\n", st.error().message.c_str());
                    return self->End();
                  }
                  self->live();
                });
}

void Session::live() {
  connected_ = true;
  // The screen's size before any output: the server's screen must have it
  // when the first redraw arrives, or what lies past its default size is lost.
  if (size_) {
    server_->Send(sizeJSON(*size_), true);
    util::Debugf("[broadcast] screen size %dx%d\n", size_->first, size_->second);
  }
  client_ = size_;
  auto self = shared_from_this();
  if (shared_->link.connected) shared_->link.connected(host_);
  if (over_) return;
  util::Debugf("[broadcast] relay active for stream %s\n", shared_->params.streamID.c_str());
  server_->Start({[self](std::string data, bool text) { self->onInput(std::move(data), text); },
                  [self](const errors::Error& why, bool byPeer) {
                    if (byPeer) util::Debugf("[broadcast] server sent close frame\n");
                    else util::Debugf("[broadcast] server read error: %s\n", why.message.c_str());
                    self->End();
                  },
                  [self] {
                    if (!self->over_) self->ttyd_->PauseReading(false);
                  }});
  ttyd_->Start({[self](std::string data, bool text) { self->onOutput(std::move(data), text); },
                [self](const errors::Error& why, bool byPeer) {
                  if (byPeer) util::Debugf("[broadcast] ttyd sent close frame\n");
                  else util::Debugf("[broadcast] ttyd read error: %s\n", why.message.c_str());
                  self->End();
                },
                {}});
  pollSize();
  snapshotSoon();
  sendMetadata();
}

void Session::onOutput(std::string data, bool text) {
  if (over_) return;
  if (text) {
    util::Debugf("[broadcast] ttyd text (not relayed): %s\n", data.c_str());
    return;
  }
  if (data.empty()) return;
  if (data[0] != '0') {
    util::Debugf("[broadcast] ttyd binary type 0x%02x (not relayed, %zu bytes)\n",
                 static_cast<unsigned>(static_cast<unsigned char>(data[0])), data.size());
    return;
  }
  forward(redactor_.Feed(std::string_view(data).substr(1)));
  if (!redactor_.Holding()) return holdTimer_.Cancel();
  holdTimer_.After(redact::kHoldBound, [weak = weak_from_this()] {
    if (auto self = weak.lock(); self && !self->over_) self->forward(self->redactor_.Flush());
  });
}

// Sends redacted output as one ttyd output message.
void Session::forward(std::string_view out) {
  if (out.empty()) return;
  std::string msg;
  msg.reserve(out.size() + 1);
  msg.push_back('0');
  msg.append(out);
  server_->Send(std::move(msg), false);
  drawn_ = true;
  if (server_->Queued() > kOutputHighWater) ttyd_->PauseReading(true);
  // After the send, so the scan never delays it; it sees what the server saw.
  for (auto& u : detector_.Feed(out))
    loop_.Blocking([host = host_, streamID = shared_->params.streamID, u] {
      postURLDetected(host, streamID, u, classifyURL(u));
    });
}

// The pin hash is read for every message, not once per session: the owner
// can give the stream a new join code while viewers are connected, and from
// then on the old code must type nothing and the new one must work, without
// every pane's viewers losing the connection to a new session.
void Session::onInput(std::string data, bool text) {
  if (over_) return;
  Input in;
  if (text) {
    if (auto command = keyboardCommand(data, shared_->params.pinHash, pane_.session, pane_.window)) {
      if (command->empty()) return;
      in.key = true;
      in.command = std::move(*command);
    }
  }
  if (!in.key) {
    in.data = std::move(data);
    in.text = text;
  }
  inputs_.push_back(std::move(in));
  if (inputs_.size() >= kMaxQueuedInput) server_->PauseReading(true);
  pumpInput();
}

// Keys already read are typed even when the session ends meanwhile, as they
// were before any later input.
void Session::pumpInput() {
  while (!typing_ && !inputs_.empty()) {
    if (!inputs_.front().key) {
      ttyd_->Send(std::move(inputs_.front().data), inputs_.front().text);
      inputs_.pop_front();
      continue;
    }
    std::vector<KeyCommand> batch;
    while (!inputs_.empty() && inputs_.front().key && batch.size() < kMaxKeyBatch) {
      batch.push_back(std::move(inputs_.front().command));
      inputs_.pop_front();
    }
    typing_ = true;
    loop_.Blocking([batch = std::move(batch)] { typeKeys(batch); },
                   [self = shared_from_this()] {
                     self->typing_ = false;
                     if (!self->over_ && self->inputs_.size() < kMaxQueuedInput) self->server_->PauseReading(false);
                     self->pumpInput();
                   });
  }
}

void Session::pollSize() {
  sizeTimer_.After(shared_->params.options.sizePollInterval, [weak = weak_from_this()] {
    if (auto self = weak.lock(); self && !self->over_) self->checkSize();
  });
}

// Viewers see the agent pane and nothing else of the owner's window (not the
// key bar below it, not the owner's status line): the terminal server's tmux
// client is given the pane's size, and tmux shows such a client the part of
// the window that fits, the pane (see tmux::GroupAttachCommand; the viewers'
// session has no status line). The server's screen of the pane is the same
// size, and learns a new one first, before the client redraws at it. While
// nobody is attached to the stream's session itself (the owner on the way
// from the lobby into the stream, or gone), the terminal servers' clients
// are the ones tmux sizes the window by: viewers then see the window whole
// (the stop removes the bars for that reason), and the pane shrinks with it;
// following it would shrink it again and again, so the size is held.
void Session::checkSize() {
  const std::optional<Size> known = shared_->link.paneSize ? shared_->link.paneSize() : std::nullopt;
  if (known && known == client_) return pollSize();  // an idle pane costs no tmux call
  struct Check {
    std::optional<Size> size;
    int attached = 0;
  };
  loop_.Compute(
      [known, client = client_, pane = pane_] {
        Check c;
        c.size = known ? known : tmux::PaneSize(pane.session, pane.window);
        if (c.size && c.size != client) c.attached = tmux::AttachedClients(pane.session);
        return c;
      },
      [self = shared_from_this()](Check c) {
        if (self->over_) return;
        if (c.size && c.size != self->client_ && c.attached >= 1) {
          self->server_->Send(sizeJSON(*c.size), true);
          util::Debugf("[broadcast] terminal resized to %dx%d\n", c.size->first, c.size->second);
          self->ttyd_->Send("1" + sizeJSON(*c.size), true);
          self->client_ = c.size;
        }
        self->pollSize();
      });
}

void Session::snapshotSoon() {
  snapshotTimer_.After(shared_->params.options.snapshotInterval, [weak = weak_from_this()] {
    if (auto self = weak.lock(); self && !self->over_) self->snapshot();
  });
}

// A screen that drew nothing since the last snapshot is the one the server
// has: an idle pane costs no tmux call and no post. One post at a time.
void Session::snapshot() {
  if (!drawn_ || snapshotBusy_) {
    if (over_) return report();
    return snapshotSoon();
  }
  drawn_ = false;
  snapshotBusy_ = true;
  loop_.Blocking([url = protocol::ServerURL(host_, protocol::kSnapshotPath), streamID = shared_->params.streamID,
                  pane = pane_] { postSnapshot(url, streamID, pane); },
                 [self = shared_from_this()] {
                   self->snapshotBusy_ = false;
                   if (!self->over_) return self->snapshotSoon();
                   if (self->wantLast_) self->lastSnapshot();
                   else self->report();
                 });
}

void Session::lastSnapshot() {
  wantLast_ = false;
  if (snapshotBusy_) {
    wantLast_ = true;  // the post under way calls again
    return;
  }
  snapshot();
}

void Session::sendMetadata() {
  RelayShared& s = *shared_;
  if (!connected_ || over_ || s.metaSending || s.meta.empty()) return;
  s.metaSending = true;
  // Taken off the queue once written: a record the session could not send
  // is the next session's first.
  server_->Send(redact::JSON(s.meta.front()), true, [self = shared_from_this()] {
    self->shared_->metaSending = false;
    if (!self->shared_->meta.empty()) self->shared_->meta.pop_front();
    self->sendMetadata();
  });
}

void Session::End(bool last) {
  if (over_) return;
  over_ = true;
  if (connected_) util::Debugf("[broadcast] relay disconnected for stream %s\n", shared_->params.streamID.c_str());
  shared_->metaSending = false;
  holdTimer_.Cancel();
  sizeTimer_.Cancel();
  snapshotTimer_.Cancel();
  if (server_) server_->Close();
  if (ttyd_) ttyd_->Close();
  if (last && connected_) return lastSnapshot();
  // A snapshot under way still ends before the session counts as over.
  if (!snapshotBusy_) report();
}

void Session::report() {
  if (reported_) return;
  reported_ = true;
  if (auto ended = std::move(ended_)) ended(connected_);
}

}  // namespace orvane::broadcast
