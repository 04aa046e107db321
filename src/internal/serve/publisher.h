// A relay's broadcast connection for one pane: its output and sizes feed the
// pane's screen and reach the viewers; its text messages other than sizes are
// the stream's metadata; keyboard messages that passed the join code's check
// reach it through the hub.
#pragma once

#include <memory>
#include <string>

#include "internal/serve/context.h"
#include "internal/serve/ws_session.h"

namespace orvane::serve {

void StartPublisher(Context& ctx, std::shared_ptr<WsSession> session, std::string stream, std::string pane);

}  // namespace orvane::serve
