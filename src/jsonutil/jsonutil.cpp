#include "jsonutil/jsonutil.h"

#include <cmath>

namespace orvane::jsonutil {
namespace {

template <class J>
std::string dump(const J& j, int indent) {
  return j.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace);
}

// Whether arrays and objects nest at most max deep. The parser itself copes
// with any depth, but copying, printing and comparing the value recurse once
// per level, and a 200 KB line of brackets would overflow the stack there.
bool nestingWithin(std::string_view text, size_t max) {
  size_t depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

template <class J>
errors::Result<J> parse(std::string_view text) {
  if (!nestingWithin(text, kMaxNestingDepth)) {
    return errors::Fail("invalid json: nested deeper than " + std::to_string(kMaxNestingDepth));
  }
  J j = J::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return errors::Fail("invalid json");
  return j;
}

}  // namespace

std::string Compact(const json& j) { return dump(j, -1); }
std::string Compact(const ordered_json& j) { return dump(j, -1); }
std::string Indented(const ordered_json& j) { return dump(j, 2); }

int64_t ClampToInt64(double d) {
  if (std::isnan(d)) return 0;
  // 2^63 is exactly representable; every double below it converts safely.
  if (d >= 9223372036854775808.0) return INT64_MAX;
  if (d <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(d);
}

errors::Result<json> Parse(std::string_view text) { return parse<json>(text); }
errors::Result<ordered_json> ParseOrdered(std::string_view text) { return parse<ordered_json>(text); }

}  // namespace orvane::jsonutil
