#include "internal/stream/workspace.h"
#include "jsonutil/jsonutil.h"

namespace orvane::stream {

void NotifyActivePaneChange(const std::vector<types::PaneInfo>& panes, int activeIdx) {
  if (panes.empty() || activeIdx < 0 || static_cast<size_t>(activeIdx) >= panes.size()) return;
  jsonutil::ordered_json j;
  j["paneId"] = panes[static_cast<size_t>(activeIdx)].PaneId;
  j["type"] = "active_pane";
  // The main pane's relay carries the stream-wide messages.
  types::OfferMetadata(panes.front().MetaCh, jsonutil::Compact(j));
}

}  // namespace orvane::stream
