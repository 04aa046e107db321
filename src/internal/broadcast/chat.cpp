#include "internal/broadcast/internal.h"
#include "internal/types/records.h"
#include "internal/util/util.h"
#include "internal/websocket/websocket.h"
#include "jsonutil/jsonutil.h"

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
    auto payload = websocket::ReadMessage(*c->reader);
    if (!payload) break;
    auto j = jsonutil::Parse(*payload);
    if (!j) continue;
    types::ChatMsg msg;
    if (!types::FromJson(*j, msg)) continue;
    send(types::ChatMsgReceived{std::move(msg)});
  }
  c->conn->Close();
}

}  // namespace orvane::broadcast
