/*
 * Each builder takes the object started by line(), adds its own keys in the order they should
 * appear, and returns it as compact text.
 */
#include "internal/types/events.h"

#include "jsonutil/jsonutil.h"

namespace orvane::types {
namespace {

using jsonutil::ordered_json;

ordered_json line(std::string_view type) {
  ordered_json j = ordered_json::object();
  // ordered_json keeps insertion order, so setting the type before a builder adds anything is what
  // puts it first.
  j["type"] = std::string(type);
  return j;
}

}  // namespace

std::string PhaseEvent(std::string_view phase) {
  ordered_json j = line("phase");
  j["phase"] = std::string(phase);
  return jsonutil::Compact(j);
}

std::string PhaseEvent(std::string_view phase, std::string_view streamId) {
  ordered_json j = line("phase");
  j["phase"] = std::string(phase);
  j["streamId"] = std::string(streamId);
  return jsonutil::Compact(j);
}

std::string ErrorEvent(std::string_view message) {
  ordered_json j = line("error");
  j["message"] = std::string(message);
  return jsonutil::Compact(j);
}

std::string PaneAddedEvent(std::string_view paneId, std::string_view name) {
  ordered_json j = line("pane_added");
  j["paneId"] = std::string(paneId);
  j["name"] = std::string(name);
  return jsonutil::Compact(j);
}

}  // namespace orvane::types
