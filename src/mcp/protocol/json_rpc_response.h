// JsonRpcResponse: one JSON-RPC 2.0 response of the MCP server, and its JSON
// form. Every answer the server writes is built through these.
//
// Layer: mcp (protocol).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "sql/json/json_value.h"

namespace orvanta::mcp {

struct JsonRpcError {
  std::int64_t code = 0;
  std::string message;
  std::optional<sql::JsonValue> data;
};

struct JsonRpcResponse {
  sql::JsonValue id;  // the id to echo: a string, a number, or null
  std::optional<sql::JsonValue> result;
  std::optional<JsonRpcError> error;
};

// The JSON form: "jsonrpc", "id", then "result" or "error" when present.
sql::JsonValue jsonrpc_response_to_json(JsonRpcResponse response);

// The JSON form of an error response.
sql::JsonValue jsonrpc_response(sql::JsonValue id, std::int64_t code, std::string message,
                                std::optional<sql::JsonValue> data = std::nullopt);

}  // namespace orvanta::mcp
