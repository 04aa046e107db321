/*
 * Checks the JSON form of the JSON-RPC structs by encoding and decoding them and comparing the
 * exact text. Requests must keep raw ids and params as received, including key order, and must
 * tell an absent member from a null one. Responses must write the id in any case, but result and
 * error when they are set.
 */
#include "internal/mcp/jsonrpc.h"

#include <gtest/gtest.h>

namespace orvane::mcp {
namespace {

using jsonutil::Decode;
using jsonutil::Encode;
using jsonutil::ordered_json;

TEST(Jsonrpc, ErrorAlwaysWritten) {
  EXPECT_EQ(Encode(RPCError{-32601, "Method not found"}), R"({"code":-32601,"message":"Method not found"})");
}

TEST(Jsonrpc, JsonrpcRequestKeepsRawValuesAndPresence) {
  auto req = Decode<JsonrpcRequest>(
      R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"x","arguments":{"z":1,"a":[1.5,"s"]}}})");
  ASSERT_TRUE(req);
  ASSERT_TRUE(req->ID);
  EXPECT_EQ(*req->ID, 7);
  ASSERT_TRUE(req->Params);
  // The raw params keep their key order.
  EXPECT_EQ(jsonutil::Compact(*req->Params), R"({"name":"x","arguments":{"z":1,"a":[1.5,"s"]}})");
  EXPECT_EQ(Encode(*req),
            R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"x","arguments":{"z":1,"a":[1.5,"s"]}}})");

  auto note = Decode<JsonrpcRequest>(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  ASSERT_TRUE(note);
  EXPECT_FALSE(note->ID);
  EXPECT_FALSE(note->Params);
  EXPECT_EQ(Encode(*note), R"({"jsonrpc":"2.0","method":"notifications/initialized"})");

  // An id that is present but null must differ from an absent one, since a request without an id
  // is a notification in JSON-RPC.
  auto nullID = Decode<JsonrpcRequest>(R"({"jsonrpc":"2.0","id":null,"method":"m"})");
  ASSERT_TRUE(nullID);
  ASSERT_TRUE(nullID->ID);
  EXPECT_TRUE(nullID->ID->is_null());

  EXPECT_FALSE(Decode<JsonrpcRequest>(R"({"method":3})"));
}

TEST(Jsonrpc, JsonrpcResponse) {
  JsonrpcResponse r{.Jsonrpc = "2.0"};
  // An id that was never set is still written, as null, while the unset result and error are left
  // out.
  EXPECT_EQ(Encode(r), R"({"jsonrpc":"2.0","id":null})");
  r.ID = "abc";
  r.Result = ordered_json::object();
  (*r.Result)["tools"] = ordered_json::array();
  EXPECT_EQ(Encode(r), R"({"jsonrpc":"2.0","id":"abc","result":{"tools":[]}})");
  r.ID = 3;
  // Clearing the result first leaves the error as the sole outcome; a JSON-RPC response carries
  // one or the other.
  r.Result.reset();
  r.Error = RPCError{-32601, "Method not found: x"};
  EXPECT_EQ(Encode(r), R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"Method not found: x"}})");
  auto back = Decode<JsonrpcResponse>(Encode(r));
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->Result);
  ASSERT_TRUE(back->Error);
  EXPECT_EQ(back->Error->Code, -32601);
  EXPECT_EQ(Encode(*back), Encode(r));
}

}  // namespace
}  // namespace orvane::mcp
