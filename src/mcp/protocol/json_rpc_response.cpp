/*
 * Flattens a response struct into its JSON object, moving each part out of the by-value argument
 * instead of copying it. The error shortcut fills the same struct with an empty result and takes
 * the same path, so both kinds of answer share one envelope.
 */
#include "mcp/protocol/json_rpc_response.h"

#include <utility>

namespace orvanta::mcp {

using sql::JsonObject;
using sql::JsonValue;

sql::JsonValue jsonrpc_response_to_json(JsonRpcResponse response) {
  JsonObject out;
  out.insert_or_assign("jsonrpc", JsonValue::string("2.0"));
  out.insert_or_assign("id", std::move(response.id));
  // Result and error are tested separately, so a caller that sets both gets both members; it has
  // to set exactly one.
  if (response.result) out.insert_or_assign("result", std::move(*response.result));
  if (response.error) {
    JsonObject error;
    error.insert_or_assign("code", JsonValue::number(std::to_string(response.error->code)));
    error.insert_or_assign("message", JsonValue::string(std::move(response.error->message)));
    if (response.error->data) error.insert_or_assign("data", std::move(*response.error->data));
    out.insert_or_assign("error", JsonValue::object(std::move(error)));
  }
  return JsonValue::object(std::move(out));
}

sql::JsonValue jsonrpc_response(sql::JsonValue id, std::int64_t code, std::string message,
                                std::optional<sql::JsonValue> data) {
  return jsonrpc_response_to_json(JsonRpcResponse{
      std::move(id), std::nullopt, JsonRpcError{code, std::move(message), std::move(data)}});
}

}  // namespace orvanta::mcp
