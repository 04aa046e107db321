#include "internal/broadcast/internal.h"
#include "internal/types/records.h"
#include "internal/util/util.h"
#include "jsonutil/jsonutil.h"
#include "websocket/websocket.h"

namespace orvane::broadcast {

void ConnectChat(const std::string& host, const std::string& streamID, const SendFunc& send) {
  // Like the relay: TLS on port 443 for a remote host, so a remote server's
  // viewer count arrives too.
  auto c = websocket::ConnectWithProtocol(host, "/api/lives/chat/ws", "");
  if (!c) return;
  auto handle = std::make_shared<types::ConnHandle>();
  handle->Close = [conn = c->conn] { conn->Close(); };
  send(types::ChatConnectedMsg{handle, host});
  types::ChatMsg join;
  join.Type = "join";
  join.Username = "Broadcaster";
  join.StreamID = streamID;
  (void)websocket::SendText(*c->conn, jsonutil::Compact(types::ToJson(join)));
  for (;;) {
    auto frame = websocket::ReadFrame(*c->reader);
    if (!frame || frame->opcode == websocket::kOpClose) break;
    // The server closes a chat connection that stops answering its pings.
    if (frame->opcode == websocket::kOpPing) {
      (void)websocket::SendPong(*c->conn, frame->payload);
      continue;
    }
    auto j = jsonutil::Parse(frame->payload);
    if (!j) continue;
    types::ChatMsg msg;
    if (!types::FromJson(*j, msg)) continue;
    send(types::ChatMsgReceived{std::move(msg)});
  }
  c->conn->Close();
}

void RunChat(const std::function<std::string()>& serverHost, const std::string& streamID, const SendFunc& send,
             RelayStop& stop, const RelayOptions& options) {
  Backoff backoff(options.reconnectDelay, options.maxReconnectDelay, options.stableConnection);
  // A stop closes the live connection, which ends ConnectChat's read.
  const SendFunc hooked = [&](types::OrchestratorMsg m) {
    if (auto* c = std::get_if<types::ChatConnectedMsg>(&m)) {
      stop.SetHook([conn = c->Conn] {
        if (conn && conn->Close) conn->Close();
      });
    }
    send(std::move(m));
  };
  auto pause = options.reconnectDelay;
  while (!stop.WaitFor(pause)) {
    const auto began = std::chrono::steady_clock::now();
    ConnectChat(serverHost(), streamID, hooked);
    stop.ClearHook();
    pause = backoff.After(std::chrono::steady_clock::now() - began);
    util::Debugf("[broadcast] chat reconnecting in %lld ms\n", static_cast<long long>(pause.count()));
  }
}

}  // namespace orvane::broadcast
