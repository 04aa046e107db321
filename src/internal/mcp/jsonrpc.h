// The JSON-RPC 2.0 records the MCP server reads and writes, their JSON forms
// made from one table of fields each (the rules are in jsonutil/record.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "errors/errors.h"
#include "jsonutil/jsonutil.h"
#include "jsonutil/record.h"

namespace orvane::mcp {

// An incoming request. id and params stay raw JSON; an absent id (nullopt)
// marks a notification, which is not the same as "id": null.
struct JsonrpcRequest {
  std::string Jsonrpc;
  std::optional<jsonutil::ordered_json> ID;
  std::string Method;
  std::optional<jsonutil::ordered_json> Params;
};

struct RPCError {
  int64_t Code = 0;
  std::string Message;
};

struct JsonrpcResponse {
  std::string Jsonrpc;
  jsonutil::ordered_json ID;  // null when the request had none
  std::optional<jsonutil::ordered_json> Result;
  std::optional<RPCError> Error;
};

ORVANE_JSON_RECORD(JsonrpcRequest)
ORVANE_JSON_RECORD(RPCError)
ORVANE_JSON_RECORD(JsonrpcResponse)

}  // namespace orvane::mcp
