#include "internal/mcp/mcpconfig.h"

#include <fstream>
#include <sstream>

#include "internal/util/util.h"
#include "jsonutil/jsonutil.h"

namespace orvane::mcp {

void RemoveMCPConfig() { RemoveMCPConfigAt(".mcp.json"); }

void RemoveMCPConfigAt(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  std::stringstream ss;
  ss << in.rdbuf();
  auto doc = jsonutil::Parse(ss.str());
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
