// The tools the agent calls. All but share_image, list_sessions,
// select_session and debug_env act on the orchestrator behind the control
// socket of this home directory; a failure there is told to the agent as a
// result with isError set, never as a protocol error.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "httpc/httpc.h"
#include "internal/control/control.h"
#include "internal/mcp/internal.h"
#include "internal/util/util.h"
#include "proc/proc.h"

namespace orvane::mcp {
namespace {

using jsonutil::json;

// git answers at once in any sane repository; this only stops a wedged one
// from hanging the agent's call for ever.
constexpr std::chrono::milliseconds kGitTimeout = std::chrono::seconds(30);

constexpr char kDefaultCommitHint[] = "Use semantic commits: feat(scope): description";

ordered_json prop(const char* type, std::string description) {
  return {{"type", type}, {"description", std::move(description)}};
}

ordered_json schema(ordered_json properties = ordered_json::object(),
                    std::vector<std::string> required = {}) {
  ordered_json s = {{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty()) s["required"] = required;
  return s;
}

ordered_json tool(const char* name, const char* description, ordered_json inputSchema) {
  return {{"name", name}, {"description", description}, {"inputSchema", std::move(inputSchema)}};
}

// --- arguments: a missing key or a value of another type reads as empty ---

std::string argString(const ordered_json& args, const char* key) {
  return jsonutil::String(args, key);
}

// --- control socket ---

ToolResult fromControl(const errors::Result<std::string>& body, const char* failurePrefix) {
  if (!body) return {std::string(failurePrefix) + body.error().message, true};
  return {*body, false};
}

errors::Result<std::string> controlGet(const std::string& path) {
  return control::ControlHTTPRequest(control::ControlSocketPath(), "GET", path);
}
errors::Result<std::string> controlPost(const std::string& path) {
  return control::ControlHTTPRequest(control::ControlSocketPath(), "POST", path);
}
errors::Result<std::string> controlPost(const std::string& path, const json& body) {
  return control::ControlHTTPRequestWithBody(control::ControlSocketPath(), "POST", path,
                                             jsonutil::Compact(body));
}

// --- tools ---

ToolResult getBroadcastStatus(ServerState&, const ordered_json&) {
  return fromControl(controlGet("/status"), "Failed to get status: ");
}

ToolResult restartClaude(ServerState&, const ordered_json& args) {
  std::string path = "/restart-claude";
  if (jsonutil::Bool(args, "clearContext")) path += "?clearContext=true";
  return fromControl(controlPost(path), "Failed to restart Claude: ");
}

ToolResult changeBroadcastURL(ServerState&, const ordered_json& args) {
  std::string host = argString(args, "server_host");
  if (host.empty()) return {"server_host is required", true};
  return fromControl(controlPost("/change-server?host=" + httpc::Escape(host)),
                     "Failed to change server: ");
}

ToolResult configureOtel(ServerState&, const ordered_json& args) {
  std::string endpoint = argString(args, "endpoint");
  if (endpoint.empty()) return {"endpoint is required (e.g. \"localhost:21208\")", true};
  bool insecure = true;
  if (args.is_object()) {
    if (auto it = args.find("insecure"); it != args.end() && it->is_boolean())
      insecure = it->get<bool>();
  }
  json body = {{"endpoint", endpoint},
               {"insecure", insecure},
               {"service_name", argString(args, "service_name")}};
  auto r = controlPost("/configure-otel", body);
  if (!r) return {"Failed to configure OTEL: " + r.error().message, true};
  return {"OpenTelemetry configured: " + *r, false};
}

std::string workingDir() {
  std::error_code ec;
  auto dir = std::filesystem::current_path(ec);
  return ec ? "." : dir.string();
}

// Trimmed standard output of git in dir, or nothing when git fails.
std::optional<std::string> git(const std::string& dir, std::vector<std::string> args) {
  proc::Options o;
  o.argv = {"git", "-C", dir};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.timeout = kGitTimeout;
  auto out = proc::Capture(o);
  if (!out) return std::nullopt;
  return *out;
}

ToolResult stopBroadcast(ServerState&, const ordered_json& args) {
  std::string wd = workingDir();
  auto cfg = config::Current();
  if (cfg->autoGit) {
    auto dirty = git(wd, {"status", "--porcelain"});
    if (dirty && !dirty->empty()) {
      return {"Cannot end session: uncommitted changes detected.\n\nCommit your work first.\n"
              "Commit message guidance: " +
                  (cfg->commitHint.empty() ? std::string(kDefaultCommitHint) : cfg->commitHint) +
                  "\n\nUncommitted files:\n" + *dirty,
              true};
    }
  }
  json body = {{"message", argString(args, "message")},
               {"conclusion", argString(args, "conclusion")},
               {"gitCommit", git(wd, {"log", "-1", "--format=%H"}).value_or("")},
               {"gitBranch", git(wd, {"rev-parse", "--abbrev-ref", "HEAD"}).value_or("")}};
  return fromControl(controlPost("/stop-broadcast", body), "Failed to stop broadcast: ");
}

ToolResult debugEnv(ServerState&, const ordered_json&) {
  return {DebugEnvText(config::Current()->environ), false};
}
ToolResult shareImage(ServerState& state, const ordered_json& args) {
  return ShareImage(state, args);
}
ToolResult listSessions(ServerState& state, const ordered_json&) { return ListSessions(state); }

// The word the agent calls a tool by, and what runs; tools/list shows the
// same tools in ToolTable.
struct ToolEntry {
  std::string_view name;
  ToolResult (*run)(ServerState&, const ordered_json& args);
};

constexpr ToolEntry kTools[] = {
    {"restart_claude", restartClaude},
    {"get_broadcast_status", getBroadcastStatus},
    {"stop_broadcast", stopBroadcast},
    {"share_image", shareImage},
    {"list_sessions", listSessions},
    {"select_session", SelectSession},
    {"change_broadcast_url", changeBroadcastURL},
    {"configure_otel", configureOtel},
    {"debug_env", debugEnv},
};

}  // namespace

ordered_json ToolTable() {
  ordered_json none = schema();
  return ordered_json::array({
      tool("restart_claude",
           "Restart Claude Code in the broadcast tmux session. The broadcast continues "
           "uninterrupted \xe2\x80\x94 only Claude is restarted with a fresh context.",
           none),
      tool("get_broadcast_status",
           "Get current broadcast status including stream ID, viewer count, uptime, and URL.",
           none),
      tool("stop_broadcast",
           "Stop the broadcast and end the session. Optionally include a completion message "
           "(e.g. summary of what was accomplished) and conclusion status.",
           schema({{"message", prop("string",
                                    "A completion message or summary of what was accomplished. "
                                    "This will be posted as a comment on the associated task.")},
                   {"conclusion",
                    [] {
                      ordered_json p = prop(
                          "string", "The conclusion status of the session (default: success)");
                      p["enum"] = {"success", "failure", "cancelled"};
                      return p;
                    }()}})),
      tool("share_image",
           "Share an image with the live broadcast audience. The image will be queued for the "
           "stream owner's approval before being shown to viewers.",
           schema({{"image_path", prop("string", "Absolute path to the image file to share")},
                   {"caption", prop("string", "Optional caption describing the image")}},
                  {"image_path"})),
      tool("list_sessions", "List all running orvane broadcast sessions.", none),
      tool("select_session",
           "Select which orvane broadcast session to target for subsequent tool calls.",
           schema({{"stream_id", prop("string", "The stream ID of the session to select")}},
                  {"stream_id"})),
      tool("change_broadcast_url", "Change the broadcast server host mid-session.",
           schema({{"server_host",
                    prop("string", "The server host to connect to (e.g. \"" +
                                       util::DefaultServerHost() + "\" or \"localhost:3000\")")}},
                  {"server_host"})),
      tool("configure_otel", "Dynamically configure OpenTelemetry tracing on the running CLI.",
           schema({{"endpoint", prop("string", "OTLP HTTP endpoint host:port")},
                   {"insecure",
                    [] {
                      ordered_json p =
                          prop("boolean", "Use HTTP instead of HTTPS (default: true)");
                      p["default"] = true;
                      return p;
                    }()},
                   {"service_name",
                    prop("string", "Service name for traces (default: \"orvane-cli\")")}},
                  {"endpoint"})),
      tool("debug_env", "List all environment variables visible to the MCP server process.",
           none),
  });
}

bool IsKnownTool(std::string_view name) {
  for (const ToolEntry& t : kTools)
    if (t.name == name) return true;
  return false;
}

ToolResult CallTool(ServerState& state, std::string_view name, const ordered_json& args) {
  for (const ToolEntry& t : kTools)
    if (t.name == name) return t.run(state, args);
  return {"Unknown tool: " + std::string(name), true};
}

}  // namespace orvane::mcp
