/*
 * Builds a path and query without scheme or host, escaping each id before it is joined.
 */
#include "internal/protocol/protocol.h"

namespace orvane::protocol {

std::string BroadcastSocketTarget(std::string_view streamID, std::string_view paneID) {
  return std::string(kBroadcastSocketPath) + "?streamId=" + httpc::Escape(streamID) +
         "&paneId=" + httpc::Escape(paneID);
}

}  // namespace orvane::protocol
