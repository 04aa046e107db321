// The project's .mcp.json, where Claude Code finds the MCP servers it starts
// for the project; the tool's own entry there is named "orvane".
#pragma once

#include <string>

namespace orvane::mcp {

// Takes the tool's entry out of .mcp.json in the working directory.
void RemoveMCPConfig();

// The same for the .mcp.json at path. A missing file, one that is not a JSON
// object, or one without an "mcpServers" object is left as it is; otherwise
// "orvane" goes (and "mcpServers" too when that empties it) and the file is
// rewritten with sorted keys and two-space indentation. Errors are ignored.
void RemoveMCPConfigAt(const std::string& path);

}  // namespace orvane::mcp
