#include "internal/mcp/jsonrpc.h"

namespace orvane::mcp {
namespace {

using jsonutil::Field;
using jsonutil::OmitEmpty;
using jsonutil::Record;

// id and params keep a present null: "id": null is not a notification.
constexpr auto kJsonrpcRequest = Record("json-rpc request",
    Field("jsonrpc", &JsonrpcRequest::Jsonrpc),
    Field("id", &JsonrpcRequest::ID),
    Field("method", &JsonrpcRequest::Method),
    Field("params", &JsonrpcRequest::Params));

constexpr auto kRPCError = Record("json-rpc error",
    Field("code", &RPCError::Code),
    Field("message", &RPCError::Message));

constexpr auto kJsonrpcResponse = Record("json-rpc response",
    Field("jsonrpc", &JsonrpcResponse::Jsonrpc),
    Field("id", &JsonrpcResponse::ID),
    OmitEmpty("result", &JsonrpcResponse::Result),
    OmitEmpty("error", &JsonrpcResponse::Error));

}  // namespace

ORVANE_JSON_RECORD_DEFINE(JsonrpcRequest, kJsonrpcRequest)
ORVANE_JSON_RECORD_DEFINE(RPCError, kRPCError)
ORVANE_JSON_RECORD_DEFINE(JsonrpcResponse, kJsonrpcResponse)

}  // namespace orvane::mcp
