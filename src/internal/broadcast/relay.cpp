// The relay of one pane between its ttyd and the broadcast server.
//
// Threads and who owns them. ConnectBroadcast runs on its caller's thread (a
// Relay object owns that thread and joins it in Stop). Each session
// (connectBroadcastOnce) starts five threads: size poller, snapshot poster,
// metadata forwarder, output pump and input pump. The session owns all five
// and joins every one of them before it returns, so nothing of a session
// outlives it and the next session starts clean. They end like this: the
// output pump when ttyd's side ends or a forward fails, the input pump when
// the server's side ends (both fire done, and the session's teardown closes
// both connections, which wakes whichever pump is still reading); the size
// poller, snapshot poster and metadata forwarder when done fires. The only
// threads not joined are the url_detected posts, detached on purpose: each
// holds copies of its values only and is bounded by its request time limit.
//
// A deliberate stop (RelayStop) fires the live session's done through a hook
// and wakes the wait between sessions; the teardown is then the usual one.
// Short of that the relay never gives up: the sessions follow each other at
// the pace of a Backoff, so an outage of any length ends with the pane back
// on the air.
//
// Everything the session sends of the owner's data goes through the
// redactor: terminal output (one server frame per ttyd frame, except that a
// tail which could begin a secret waits for the next frame, at most
// redact::kHoldBound), snapshots, url_detected and the queued metadata.
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "httpc/httpc.h"
#include "internal/auth/auth.h"
#include "internal/broadcast/internal.h"
#include "internal/protocol/protocol.h"
#include "internal/protocol/records.h"
#include "internal/redact/redact.h"
#include "internal/util/util.h"
#include "jsonutil/jsonutil.h"
#include "internal/tmux/tmux.h"
#include "websocket/websocket.h"

namespace orvane::broadcast {

namespace {

// ttyd is local; a ttyd that accepts and never answers must not stall a session.
constexpr std::chrono::milliseconds kTokenFetchTimeout{10000};
// The final snapshot is posted during teardown, so it bounds how long a
// session's end may take.
constexpr std::chrono::milliseconds kSnapshotPostTimeout{10000};
// How often the metadata forwarder looks at done while the queue is empty.
constexpr std::chrono::milliseconds kMetaPollInterval{100};

using jsonutil::json;
using jsonutil::ordered_json;
using Size = std::pair<int, int>;  // columns, rows

std::string sizeJSON(Size s) {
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

// The agent pane a relay forwards: the stream's session and the pane's window.
struct PaneRef {
  std::string session, window;
};

// Waits until the ttyd side has something to read or deadline passes; false
// when it passed. A frame already in the reader's buffer counts as readable.
bool readableBefore(websocket::Reader& reader, int fd, std::chrono::steady_clock::time_point deadline) {
  if (reader.Buffered() > 0) return true;
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return true;  // let the read report it
  }
}

void outputPump(websocket::Reader& ttydReader, websocket::Conn& ttyd, websocket::Conn& server, Done& done,
                const std::string& serverHost, const std::string& streamID, std::atomic<bool>& drawn) {
  URLDetector detector;
  redact::Stream redactor(redact::Active());
  std::chrono::steady_clock::time_point holdUntil;
  // Sends redacted output as one ttyd output message; false when the server is gone.
  auto forward = [&](std::string_view out) {
    if (out.empty()) return true;
    std::string msg;
    msg.reserve(out.size() + 1);
    msg.push_back('0');
    msg.append(out);
    if (auto st = websocket::SendBinary(server, msg); !st) {
      util::Debugf("[broadcast] server write error (bin): %s\n", st.error().message.c_str());
      done.Fire();
      return false;
    }
    drawn = true;
    // After the forward, so the scan never delays it; it sees what the server saw.
    for (auto& u : detector.Feed(out)) {
      std::thread([serverHost, streamID, u] { postURLDetected(serverHost, streamID, u, classifyURL(u)); })
          .detach();
    }
    return true;
  };
  for (;;) {
    if (redactor.Holding() && !readableBefore(ttydReader, ttyd.Fd(), holdUntil)) {
      if (!forward(redactor.Flush())) return;
      continue;
    }
    auto f = websocket::ReadFrame(ttydReader);
    if (!f) {
      util::Debugf("[broadcast] ttyd read error: %s\n", f.error().message.c_str());
      done.Fire();
      return;
    }
    switch (f->opcode) {
      case websocket::kOpBinary: {
        const std::string& p = f->payload;
        if (p.empty()) break;
        if (p[0] != '0') {
          util::Debugf("[broadcast] ttyd binary type 0x%02x (not relayed, %zu bytes)\n",
                   static_cast<unsigned>(static_cast<unsigned char>(p[0])), p.size());
          break;
        }
        if (!forward(redactor.Feed(std::string_view(p).substr(1)))) return;
        holdUntil = std::chrono::steady_clock::now() + redact::kHoldBound;
        break;
      }
      case websocket::kOpText:
        util::Debugf("[broadcast] ttyd text (not relayed): %s\n", f->payload.c_str());
        break;
      case websocket::kOpPing:
        (void)websocket::SendPong(ttyd, f->payload);
        break;
      case websocket::kOpClose:
        util::Debugf("[broadcast] ttyd sent close frame\n");
        done.Fire();
        return;
      default:
        break;
    }
  }
}

// Keyboard messages that arrive together (a text and its Enter, a paste of
// keys) are typed with one tmux call once nothing more is waiting to be read;
// so is anything held before another frame is acted on, keeping the order.
constexpr size_t kMaxKeyBatch = 32;

// The PIN is read for every message, not once per session: the owner can give
// the stream a new join code while viewers are connected, and from then on
// the old code must type nothing and the new one must work, without every
// pane's viewers losing the connection to a new session.
void inputPump(websocket::Reader& serverReader, websocket::Conn& server, websocket::Conn& ttyd, Done& done,
               const std::string& tmuxSession, const std::string& paneId) {
  std::vector<KeyCommand> batch;
  auto flush = [&] {
    if (!batch.empty()) typeKeys(batch);
    batch.clear();
  };
  for (;;) {
    if (!batch.empty() && (batch.size() >= kMaxKeyBatch || !serverReader.HasMore())) flush();
    auto f = websocket::ReadFrame(serverReader);
    if (!f) {
      flush();
      util::Debugf("[broadcast] server read error: %s\n", f.error().message.c_str());
      done.Fire();
      return;
    }
    if (f->opcode == websocket::kOpText) {
      if (auto command = keyboardCommand(f->payload, expectedPinHash(), tmuxSession, paneId)) {
        if (!command->empty()) batch.push_back(std::move(*command));
        continue;
      }
    }
    flush();
    switch (f->opcode) {
      case websocket::kOpText:
        (void)websocket::SendText(ttyd, f->payload);
        break;
      case websocket::kOpBinary:
        (void)websocket::SendBinary(ttyd, f->payload);
        break;
      case websocket::kOpPing:
        (void)websocket::SendPong(server, f->payload);
        break;
      case websocket::kOpClose:
        util::Debugf("[broadcast] server sent close frame\n");
        done.Fire();
        return;
      default:
        break;
    }
  }
}

// The agent pane's size: from the watch on the stream's session (read again
// whenever tmux signals a change; a look at it costs no process) or, before
// its first read or without a running watch, from tmux.
std::optional<Size> paneSize(const PaneRef& pane, tmux::SessionWatch* watch) {
  if (watch && watch->Running())
    if (auto s = watch->Size(pane.window)) return s;
  return tmux::PaneSize(pane.session, pane.window);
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
void sizePoller(websocket::Conn& ttyd, websocket::Conn& server, Done& done, const PaneRef& pane,
                std::chrono::milliseconds interval, std::optional<Size> client, tmux::SessionWatch* watch) {
  while (!done.WaitFor(interval)) {
    auto p = paneSize(pane, watch);
    if (!p || p == client || tmux::AttachedClients(pane.session) < 1) continue;
    if (auto st = websocket::SendText(server, sizeJSON(*p)); !st) {
      util::Debugf("[broadcast] dims send error: %s\n", st.error().message.c_str());
      return;
    }
    util::Debugf("[broadcast] terminal resized to %dx%d\n", p->first, p->second);
    (void)websocket::SendText(ttyd, "1" + sizeJSON(*p));
    client = p;
  }
}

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

// A screen that drew nothing since the last snapshot is the one the server
// has: an idle pane costs no tmux call and no post.
void snapshotPoster(Done& done, const std::string& serverHost, const std::string& streamID,
                    const PaneRef& pane, std::chrono::milliseconds interval, std::atomic<bool>& drawn) {
  const std::string url = protocol::ServerURL(serverHost, protocol::kSnapshotPath);
  for (;;) {
    bool ended = done.WaitFor(interval);
    if (drawn.exchange(false)) postSnapshot(url, streamID, pane);
    if (ended) return;
  }
}

}  // namespace

void forwardMetadata(const queue::QueuePtr<std::string>& metaCh, MetaCarry& carry, Done& done,
                     const std::function<errors::Status(const std::string&)>& send) {
  while (!done.Fired()) {
    if (!carry) {
      std::string msg;
      if (metaCh->PopFor(msg, kMetaPollInterval) != queue::PopStatus::kItem) continue;
      carry = std::move(msg);
    }
    // Held in carry while it is sent: a failed send leaves it for the next session.
    if (auto st = send(*carry); !st) {
      util::Debugf("[broadcast] metadata send error: %s\n", st.error().message.c_str());
      return;
    }
    carry.reset();
  }
}

bool connectBroadcastOnce(const std::string& streamID, const std::string& serverHost,
                          const RelayLink& link, const queue::QueuePtr<std::string>& metaCh,
                          int64_t ttydPort, const std::string& paneId, MetaCarry& carry, RelayStop& stop,
                          const RelayOptions& options) {
  const std::string ttydAddr = "localhost:" + std::to_string(ttydPort);
  const std::string tmuxSession = tmux::StreamSession(streamID);
  const PaneRef pane{tmuxSession, paneId};

  auto ttyd = websocket::ConnectWithProtocol(ttydAddr, "/ws", "tty");
  if (!ttyd) {
    util::Debugf("[broadcast] ttyd connect error: %s\n", ttyd.error().message.c_str());
    return false;
  }
  websocket::ConnPtr ttydConn = ttyd->conn;

  ordered_json init = ordered_json::object();
  init["AuthToken"] = fetchTtydToken(ttydAddr);
  // Without a size the terminal server's tmux client would be 80x24, and
  // the first redraw, the only copy of what the pane drew before this
  // session, would not hold the whole pane.
  tmux::SessionWatch* watch = link.watch.get();
  const std::optional<Size> size = paneSize(pane, watch);
  if (size) {
    init["columns"] = size->first;
    init["rows"] = size->second;
    util::Debugf("[broadcast] sending ttyd init with size %dx%d\n", size->first, size->second);
  } else {
    util::Debugf("[broadcast] WARNING: could not get the pane's size\n");
  }
  (void)websocket::SendText(*ttydConn, jsonutil::Compact(init));

  std::string path = "/api/lives/broadcast/ws?streamId=" + streamID + "&paneId=" + paneId;
  if (auto tok = auth::GetValidToken(); tok && !tok->access_token.empty()) path += "&token=" + tok->access_token;

  if (stop.Stopped()) {
    ttydConn->Close();
    return false;
  }
  auto server = websocket::ConnectWithProtocol(serverHost, path, "");
  if (!server) {
    util::Debugf("[broadcast] server connect error: %s\n", server.error().message.c_str());
    ttydConn->Close();
    return false;
  }
  websocket::ConnPtr serverConn = server->conn;
  // The screen's size before any output: the server's screen must have it
  // when the first redraw arrives, or what lies past its default size is lost.
  if (size) {
    (void)websocket::SendText(*serverConn, sizeJSON(*size));
    util::Debugf("[broadcast] screen size %dx%d\n", size->first, size->second);
  }

  auto handle = std::make_shared<types::ConnHandle>();
  handle->Close = [serverConn] { serverConn->Close(); };
  if (link.connected) link.connected(handle, serverHost);
  util::Debugf("[broadcast] relay active for stream %s\n", streamID.c_str());

  Done done;
  std::atomic<bool> drawn{false};  // output went to the server since the last snapshot
  stop.SetHook([&done] { done.Fire(); });
  std::thread sizes(sizePoller, std::ref(*ttydConn), std::ref(*serverConn), std::ref(done), pane,
                    options.sizePollInterval, size, watch);
  std::thread snapshots(snapshotPoster, std::ref(done), serverHost, streamID, pane,
                        options.snapshotInterval, std::ref(drawn));
  std::thread metadata([&] {
    forwardMetadata(metaCh, carry, done,
                    [&](const std::string& m) { return websocket::SendText(*serverConn, redact::JSON(m)); });
  });
  std::thread output(outputPump, std::ref(*ttyd->reader), std::ref(*ttydConn), std::ref(*serverConn),
                     std::ref(done), serverHost, streamID, std::ref(drawn));
  std::thread input(inputPump, std::ref(*server->reader), std::ref(*serverConn), std::ref(*ttydConn),
                    std::ref(done), tmuxSession, paneId);

  done.Wait();
  stop.ClearHook();
  util::Debugf("[broadcast] relay disconnected for stream %s\n", streamID.c_str());
  serverConn->Close();
  ttydConn->Close();
  for (std::thread* t : {&output, &input, &metadata, &sizes, &snapshots}) t->join();
  return true;
}

void ConnectBroadcast(const std::string& streamID, const RelayLink& link,
                      queue::QueuePtr<std::string> metaCh, int64_t ttydPort, const std::string& paneId,
                      RelayStopPtr stop, RelayOptions options) {
  util::DebugEnabled();  // read the environment at start
  if (!stop) stop = std::make_shared<RelayStop>();
  MetaCarry carry;
  Backoff backoff(options.reconnectDelay, options.maxReconnectDelay, options.stableConnection);
  bool downTold = false;
  while (!stop->Stopped()) {
    const std::string host = link.serverHost ? link.serverHost() : std::string();
    const auto began = std::chrono::steady_clock::now();
    const bool connected =
        connectBroadcastOnce(streamID, host, link, metaCh, ttydPort, paneId, carry, *stop, options);
    if (stop->Stopped()) break;
    if (connected) downTold = false;
    if (!downTold && link.disconnected) link.disconnected();
    downTold = true;
    const auto pause = backoff.After(std::chrono::steady_clock::now() - began);
    util::Debugf("[broadcast] reconnecting pane %s in %lld ms\n", paneId.c_str(),
                 static_cast<long long>(pause.count()));
    if (stop->WaitFor(pause)) break;
  }
  // The relay is over; a message still carried is offered back to the queue
  // (at its end: it has no front) rather than dropped here.
  if (carry) types::OfferMetadata(metaCh, std::move(*carry));
}

}  // namespace orvane::broadcast
