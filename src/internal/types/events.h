// Builders of the event-bus lines: single-line JSON objects whose keys come in
// a fixed order ("type" first). Producers call these rather than formatting
// JSON themselves, so every value is escaped the same way.
#pragma once

#include <string>
#include <string_view>

namespace orvane::types {

// {"type":"phase","phase":<phase>}
std::string PhaseEvent(std::string_view phase);
// {"type":"phase","phase":<phase>,"streamId":<streamId>} — the "live" line.
std::string PhaseEvent(std::string_view phase, std::string_view streamId);
// {"type":"error","message":<message>}
std::string ErrorEvent(std::string_view message);
// {"type":"pane_added","paneId":<paneId>,"name":<name>}
std::string PaneAddedEvent(std::string_view paneId, std::string_view name);

}  // namespace orvane::types
