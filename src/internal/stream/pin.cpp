// A new join code for a live stream. Viewers type into the agent's panes only
// with the stream's join code (the PIN); when the server reports many wrong
// codes tried, the owner can have it issue another. The server's answer is
// checked whole before anything is changed, and its env may set the keyboard
// PIN and nothing else: the one name this event is about.
#include "internal/auth/auth.h"
#include "internal/protocol/protocol.h"
#include "internal/protocol/records.h"
#include "internal/stream/lifecycle.h"
#include "internal/stream/lifecycle_internal.h"
#include "internal/tmux/tmux.h"
#include "internal/util/util.h"
#include "jsonutil/jsonutil.h"

namespace orvane::stream {

using protocol::kPinVariable;

errors::Result<std::string> pinFromAnswer(const httpc::Response& answer, const std::string& streamID) {
  return protocol::ReadPinAnswer(answer, streamID);
}

errors::Result<std::string> RequestNewPin(const std::string& host, const std::string& streamID,
                                          std::chrono::milliseconds timeout) {
  protocol::Endpoint server{.host = host};
  if (auto token = auth::GetValidToken(); token) server.token = token->access_token;
  const protocol::SessionEvent event{.Event = protocol::kPinEvent, .StreamID = streamID};
  auto answer = protocol::Send(server, protocol::Call::kSessionEvent, jsonutil::Encode(event), timeout);
  if (!answer) return errors::Fail("no new join code", answer.error());
  auto pin = pinFromAnswer(*answer, streamID);
  if (!pin) return errors::Fail("no new join code", pin.error());
  // For what starts in the stream's session from now on; the relays get the
  // code from the caller before it is shown.
  tmux::SetEnvironment(tmux::StreamSession(streamID), kPinVariable, *pin);
  util::Debugf("[stream] got a new PIN\n");
  return pin;
}

}  // namespace orvane::stream
