// JSON in the two key orders the tool writes: records keep their declared field
// order (ordered_json); ad-hoc objects (replies, events, metadata) are compact
// with keys in ascending order (json, whose objects are sorted maps).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "errors/errors.h"

namespace orvane::jsonutil {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Never throws: text that is not valid UTF-8 is written with U+FFFD in its place.
std::string Compact(const json& j);
std::string Compact(const ordered_json& j);
// Two-space indentation, no trailing newline (the layout of the tool's files).
std::string Indented(const ordered_json& j);

errors::Result<json> Parse(std::string_view text);
errors::Result<ordered_json> ParseOrdered(std::string_view text);

// Lenient field readers for decoding: a missing key or a value of another type
// gives the zero value, as a record decoder that ignores what it cannot use.
template <class J>
std::string String(const J& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->template get<std::string>() : std::string();
}
template <class J>
int64_t Int(const J& obj, const char* key) {
  if (!obj.is_object()) return 0;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return 0;
  if (it->is_number_float()) return static_cast<int64_t>(it->template get<double>());
  return it->template get<int64_t>();
}
template <class J>
bool Bool(const J& obj, const char* key) {
  if (!obj.is_object()) return false;
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->template get<bool>();
}

}  // namespace orvane::jsonutil
