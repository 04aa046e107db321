#include "jsonutil/jsonutil.h"

namespace orvane::jsonutil {
namespace {

template <class J>
std::string dump(const J& j, int indent) {
  return j.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace);
}

template <class J>
errors::Result<J> parse(std::string_view text) {
  J j = J::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return errors::Fail("invalid json");
  return j;
}

}  // namespace

std::string Compact(const json& j) { return dump(j, -1); }
std::string Compact(const ordered_json& j) { return dump(j, -1); }
std::string Indented(const ordered_json& j) { return dump(j, 2); }

errors::Result<json> Parse(std::string_view text) { return parse<json>(text); }
errors::Result<ordered_json> ParseOrdered(std::string_view text) { return parse<ordered_json>(text); }

}  // namespace orvane::jsonutil
