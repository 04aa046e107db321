// One connection's HTTP requests, read one after the other (keep-alive),
// header then body, each within its own size and time limits, answered by
// the Api; a WebSocket upgrade hands the socket, with its slot, to the role
// the upgrade asks for.
#pragma once

#include <memory>

#include "internal/serve/api.h"
#include "internal/serve/context.h"
#include "internal/serve/listener.h"

namespace orvane::serve {

void StartHttpSession(Context& ctx, Api& api, tcp::socket socket, Slot slot);

}  // namespace orvane::serve
