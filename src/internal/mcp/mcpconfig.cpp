#include "internal/mcp/mcpconfig.h"

#include "internal/util/util.h"
#include "jsonutil/jsonutil.h"

namespace orvane::mcp {
namespace {

// A project's .mcp.json is small; a larger file is left alone.
constexpr size_t kMaxMCPConfigBytes = 4 << 20;

}  // namespace

void RemoveMCPConfig() { RemoveMCPConfigAt(".mcp.json"); }

void RemoveMCPConfigAt(const std::string& path) {
  auto content = util::ReadFileBounded(path, kMaxMCPConfigBytes);
  if (!content) return;
  auto doc = jsonutil::Parse(*content);
  if (!doc || !doc->is_object()) return;
  auto servers = doc->find("mcpServers");
  if (servers == doc->end() || !servers->is_object()) return;
  servers->erase("orvane");
  if (servers->empty()) doc->erase("mcpServers");
  // json keeps object keys sorted, so the dump comes out in ascending order.
  std::string text = doc->dump(2, ' ', false, jsonutil::json::error_handler_t::replace);
  (void)util::WriteFileAtomic(path, text, 0644);
}

}  // namespace orvane::mcp
