// The per-request checks and decorations of request handling: whether a
// request carries per-request protocol metadata (modern) or not (legacy), the
// checks of that metadata and of the request state members, the list-params
// check, and the result metadata of modern requests.
//
// Layer: mcp (server).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace orvanta::sql {
class JsonValue;
}

namespace orvanta::mcp {

enum class RequestKind : std::uint8_t { Legacy, Modern };

// True when params is an object whose "_meta" is an object holding at least
// one of the protocolVersion, clientInfo and clientCapabilities members.
bool has_modern_meta(const sql::JsonValue& request);

// The request's kind, or the complete error response (with `response_id`)
// when its metadata is malformed or names another protocol version.
Result<RequestKind, sql::JsonValue> parse_request_meta(const sql::JsonValue& request,
                                                       std::string_view method,
                                                       const sql::JsonValue& response_id);

// The -32602 message when a modern tools/call or resources/read carries a
// "requestState" that is not a string or "inputResponses" that is not an object.
std::optional<std::string> parse_request_state(const sql::JsonValue& request,
                                               std::string_view method, RequestKind kind);

// The -32602 message when a list request's params are not an object or ask
// for a cursor; the lists are never paginated.
std::optional<std::string> check_list_params(const sql::JsonValue& request);

// A modern request's result gains "resultType", the serverInfo entry of
// "_meta" and, for the lists, discovery and reads, its cache members; a
// legacy request's result is returned unchanged.
sql::JsonValue add_result_metadata(sql::JsonValue result, std::string_view method,
                                   RequestKind kind);

// {"id": response_id, "jsonrpc": "2.0", "result": result}
sql::JsonValue success_response(sql::JsonValue response_id, sql::JsonValue result);

}  // namespace orvanta::mcp
