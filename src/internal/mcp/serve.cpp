// The JSON-RPC loop: one request line in, at most one answer line out, before
// the next line is read. Protocol faults become JSON-RPC errors; a fault inside
// a known tool is a normal result with isError set (tools.cpp).
#include <errno.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "internal/mcp/internal.h"
#include "internal/mcp/jsonrpc.h"
#include "internal/mcp/serve.h"

namespace orvane::mcp {
namespace {

// A request line with its newline may take this much; a longer one is read
// past (without keeping it) and answered with an error.
constexpr size_t kMaxLineBytes = 1u << 20;
constexpr size_t kReadChunkBytes = 64u << 10;

constexpr int64_t kParseError = -32700;
constexpr int64_t kInvalidRequest = -32600;
constexpr int64_t kMethodNotFound = -32601;
constexpr int64_t kInvalidParams = -32602;

constexpr char kProtocolVersion[] = "2024-11-05";
constexpr char kServerName[] = "orvane";
constexpr char kServerVersion[] = "0.1.0";

// Splits a file descriptor's bytes into lines without ever holding more than
// one line's limit of a line.
class LineReader {
 public:
  enum class Got { kLine, kTooLong, kEnd };

  explicit LineReader(int fd) : fd_(fd) {}

  Got Next(std::string& line) {
    size_t from = 0;
    for (;;) {
      size_t nl = buf_.find('\n', from);
      if (nl != std::string::npos) {
        if (nl + 1 > kMaxLineBytes) {
          buf_.erase(0, nl + 1);
          return Got::kTooLong;
        }
        line.assign(buf_, 0, nl);
        buf_.erase(0, nl + 1);
        dropCR(line);
        return Got::kLine;
      }
      if (buf_.size() >= kMaxLineBytes) return skipRestOfLine();
      if (eof_) {
        if (buf_.empty()) return Got::kEnd;
        line = std::move(buf_);
        buf_.clear();
        dropCR(line);
        return Got::kLine;
      }
      from = buf_.size();
      fill();
    }
  }

 private:
  static void dropCR(std::string& line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
  }

  // Appends what one read gives; sets eof_ at the end (or a read error).
  void fill() {
    char chunk[kReadChunkBytes];
    for (;;) {
      ssize_t n = read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        eof_ = true;
        return;
      }
      buf_.append(chunk, static_cast<size_t>(n));
      return;
    }
  }

  // Throws the buffered part of an over-long line away and reads on to its
  // newline, keeping only what follows it.
  Got skipRestOfLine() {
    buf_.clear();
    while (!eof_) {
      fill();
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        buf_.erase(0, nl + 1);
        return Got::kTooLong;
      }
      buf_.clear();
    }
    return Got::kTooLong;
  }

  int fd_;
  std::string buf_;
  bool eof_ = false;
};

// The id an answer carries: an integer or a string as it came, anything else
// (absent, null, a fraction, an object) as null.
ordered_json echoID(const std::optional<ordered_json>& id) {
  if (id && (id->is_number_integer() || id->is_string())) return *id;
  return nullptr;
}

JsonrpcResponse result(ordered_json id, ordered_json value) {
  JsonrpcResponse r;
  r.Jsonrpc = "2.0";
  r.ID = std::move(id);
  r.Result = std::move(value);
  return r;
}

JsonrpcResponse failure(ordered_json id, int64_t code, std::string message) {
  JsonrpcResponse r;
  r.Jsonrpc = "2.0";
  r.ID = std::move(id);
  r.Error = RPCError{code, std::move(message)};
  return r;
}

ordered_json initializeResult() {
  return {{"protocolVersion", kProtocolVersion},
          {"capabilities", {{"tools", ordered_json::object()}, {"prompts", ordered_json::object()}}},
          {"serverInfo", {{"name", kServerName}, {"version", kServerVersion}}}};
}

struct Prompt {
  const char* name;
  const char* listDescription;
  const char* tool;
  const char* description;  // also the end of the message text
};

constexpr Prompt kPrompts[] = {
    {"restart", "Restart Claude Code in the broadcast tmux session", "restart_claude",
     "Restart Claude Code in the broadcast tmux session."},
    {"status", "Get current broadcast status", "get_broadcast_status",
     "Get current broadcast status."},
    {"stop", "Stop the broadcast", "stop_broadcast", "Stop the broadcast entirely."},
};

ordered_json promptList() {
  ordered_json list = ordered_json::array();
  for (const Prompt& p : kPrompts)
    list.push_back({{"name", p.name}, {"description", p.listDescription}});
  return {{"prompts", std::move(list)}};
}

// params must be an object whose "name", when present, is a string.
std::optional<std::string> paramsName(const std::optional<ordered_json>& params) {
  if (!params || !params->is_object()) return std::nullopt;
  auto it = params->find("name");
  if (it == params->end() || it->is_null()) return std::string();
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

JsonrpcResponse promptGet(ordered_json id, const std::optional<ordered_json>& params) {
  auto name = paramsName(params);
  if (!name) return failure(std::move(id), kInvalidParams, "Invalid params");
  for (const Prompt& p : kPrompts) {
    if (*name != p.name) continue;
    std::string text = std::string("Use the ") + p.tool + " tool from the orvane MCP server to " +
                       p.description;
    ordered_json message = {{"role", "user"}, {"content", {{"type", "text"}, {"text", text}}}};
    return result(std::move(id),
                  {{"description", p.description}, {"messages", ordered_json::array({message})}});
  }
  return failure(std::move(id), kInvalidParams, "Unknown prompt: " + *name);
}

JsonrpcResponse toolCall(ServerState& state, ordered_json id,
                                const std::optional<ordered_json>& params) {
  auto name = paramsName(params);
  if (!name) return failure(std::move(id), kInvalidParams, "Invalid params");
  if (!IsKnownTool(*name)) return failure(std::move(id), kInvalidParams, "Unknown tool: " + *name);
  ordered_json args = ordered_json::object();
  if (auto it = params->find("arguments"); it != params->end()) args = *it;
  ToolResult r = CallTool(state, *name, args);
  ordered_json content = ordered_json::array({{{"type", "text"}, {"text", r.text}}});
  return result(std::move(id), {{"content", std::move(content)}, {"isError", r.isError}});
}

std::optional<JsonrpcResponse> handleRequest(ServerState& state,
                                                    const JsonrpcRequest& req) {
  ordered_json id = echoID(req.ID);
  const std::string& m = req.Method;
  if (m == "initialize") return result(id, initializeResult());
  if (m == "notifications/initialized") return std::nullopt;
  if (m == "tools/list") return result(id, {{"tools", ToolTable()}});
  if (m == "tools/call") return toolCall(state, id, req.Params);
  if (m == "prompts/list") return result(id, promptList());
  if (m == "prompts/get") return promptGet(id, req.Params);
  // Claude Code may probe with requests we do not know (server/discover);
  // it expects "not found" and goes on. Notifications get no answer.
  if (!req.ID) return std::nullopt;
  return failure(id, kMethodNotFound, "Method not found");
}

bool blank(std::string_view line) {
  return line.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

std::optional<JsonrpcResponse> handleLine(ServerState& state, std::string_view line) {
  if (blank(line)) return std::nullopt;
  auto doc = jsonutil::ParseOrdered(line);
  if (!doc) return failure(nullptr, kParseError, "Parse error");
  // An answer to a request of ours; we send none, so there is nothing to say.
  if (doc->is_object() && !doc->contains("method") &&
      (doc->contains("result") || doc->contains("error")))
    return std::nullopt;
  JsonrpcRequest req;
  if (auto st = FromJson(*doc, req); !st) {
    std::optional<ordered_json> id;
    if (doc->is_object()) {
      if (auto it = doc->find("id"); it != doc->end()) id = *it;
    }
    return failure(echoID(id), kInvalidRequest, "Invalid Request");
  }
  return handleRequest(state, req);
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

void HandleMCPServe(int inFd, int outFd) {
  ServerState state;
  state.selectedStreamID = config::Current()->streamId;
  LineReader reader(inFd);
  std::string line;
  for (;;) {
    std::optional<JsonrpcResponse> answer;
    switch (reader.Next(line)) {
      case LineReader::Got::kEnd:
        return;
      case LineReader::Got::kTooLong:
        answer = failure(nullptr, kInvalidRequest,
                         "Invalid Request: line longer than " + std::to_string(kMaxLineBytes) +
                             " bytes");
        break;
      case LineReader::Got::kLine:
        answer = handleLine(state, line);
        break;
    }
    if (answer && !writeAll(outFd, jsonutil::Encode(*answer) + "\n")) return;
  }
}

}  // namespace orvane::mcp
