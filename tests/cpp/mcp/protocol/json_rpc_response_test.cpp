// The JSON form of responses: members in byte order of their keys.
#include "mcp/protocol/json_rpc_response.h"

#include <gtest/gtest.h>

#include "sql/json/json_text.h"

namespace orvanta::mcp {
namespace {

// A failed write is recorded as a test failure, but the text so far is still returned, so the
// caller's comparison shows it.
std::string text_of(const sql::JsonValue& v) {
  std::string out;
  EXPECT_TRUE(sql::write_json_text(v, out));
  return out;
}

TEST(JsonRpcResponse, SuccessAndErrorMembersInKeyOrder) {
  // A success carries no error member at all, not a null one. The numeric id stays a bare 7; the
  // string id below keeps its quotes.
  EXPECT_EQ(text_of(jsonrpc_response_to_json(
                {sql::JsonValue::number("7"), sql::JsonValue::object({}), std::nullopt})),
            R"({"id":7,"jsonrpc":"2.0","result":{}})");
  sql::JsonObject data;
  data.insert_or_assign("z", sql::JsonValue::boolean(true));
  EXPECT_EQ(
      text_of(jsonrpc_response(sql::JsonValue::string("7"), -32602, "bad",
                               sql::JsonValue::object(std::move(data)))),
      R"({"error":{"code":-32602,"data":{"z":true},"message":"bad"},"id":"7","jsonrpc":"2.0"})");
  // Without a data argument the member is left out, whereas a null id is still written.
  EXPECT_EQ(
      text_of(jsonrpc_response(sql::JsonValue::null(), -32700, "parse error: invalid JSON")),
      R"({"error":{"code":-32700,"message":"parse error: invalid JSON"},"id":null,"jsonrpc":"2.0"})");
}

}  // namespace
}  // namespace orvanta::mcp
