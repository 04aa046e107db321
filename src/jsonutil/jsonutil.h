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

// Arrays and objects nested deeper than this are refused as invalid JSON: all
// JSON the tool reads comes from outside and is far shallower.
inline constexpr size_t kMaxNestingDepth = 256;

errors::Result<json> Parse(std::string_view text);
errors::Result<ordered_json> ParseOrdered(std::string_view text);

// d truncated toward zero, or the nearest end of the int64 range (0 for NaN).
int64_t ClampToInt64(double d);

// Lenient field readers for decoding: a missing key or a value of another type
// gives the zero value, as a record decoder that ignores what it cannot use.
template <class J>
std::string String(const J& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->template get<std::string>() : std::string();
}
// A number beyond the int64 range (1e300, 2^64-1) is clamped to its end: the
// conversion alone would be undefined. Callers range-check what they use.
template <class J>
int64_t Int(const J& obj, const char* key) {
  if (!obj.is_object()) return 0;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return 0;
  if (it->is_number_float()) return ClampToInt64(it->template get<double>());
  if (it->is_number_unsigned() && it->template get<uint64_t>() > uint64_t(INT64_MAX)) return INT64_MAX;
  return it->template get<int64_t>();
}
template <class J>
bool Bool(const J& obj, const char* key) {
  if (!obj.is_object()) return false;
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->template get<bool>();
}

}  // namespace orvane::jsonutil
