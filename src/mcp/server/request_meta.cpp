/*
 * Decides whether a request is legacy or modern, validates the metadata that modern ones carry and
 * decorates their results. parse_request_meta makes the decision from params._meta, and its answer
 * steers parse_request_state before dispatch and add_result_metadata after it. Legacy requests
 * pass through both unchanged. Refusals come in two forms: parse_request_meta returns a complete
 * error response, while the state and list checks return only a message for the caller to wrap.
 */
#include "mcp/server/request_meta.h"

#include "common/internal_error.h"
#include "mcp/protocol/error_codes.h"
#include "mcp/protocol/json_rpc_response.h"
#include "mcp/server/client_metadata.h"
#include "mcp/server/initialize.h"
#include "mcp/server/json_members.h"
#include "mcp/server/server_identity.h"
#include "sql/json/json_value.h"

namespace orvanta::mcp {

namespace {

using sql::JsonObject;
using sql::JsonValue;
using Kind = JsonValue::Kind;

constexpr std::string_view kProtocolVersionKey = "io.modelcontextprotocol/protocolVersion";
constexpr std::string_view kClientInfoKey = "io.modelcontextprotocol/clientInfo";
constexpr std::string_view kClientCapabilitiesKey = "io.modelcontextprotocol/clientCapabilities";
constexpr std::string_view kLogLevelKey = "io.modelcontextprotocol/logLevel";
constexpr std::string_view kServerInfoKey = "io.modelcontextprotocol/serverInfo";

constexpr std::int64_t kPublicCacheTtlMs = 3600000;

const JsonValue* params_of(const JsonValue& request) { return json_member(&request, "params"); }

// Any one of the three keys makes the request modern, even if the others are missing. The log
// level and progress token do not count, so {"progressToken": 5} alone stays legacy. The caller
// must already know that meta is an object.
bool has_modern_member(const JsonValue& meta) {
  const JsonObject& m = meta.as_object();
  return m.find(kProtocolVersionKey) != nullptr || m.find(kClientInfoKey) != nullptr ||
         m.find(kClientCapabilitiesKey) != nullptr;
}

// The first failing check of modern metadata, as a complete error response.
std::optional<JsonValue> check_modern_meta(const JsonObject& meta, const JsonValue& response_id) {
  const auto refuse = [&](std::string message) -> std::optional<JsonValue> {
    return jsonrpc_response(response_id, error_code::kInvalidParams, std::move(message));
  };
  // The version is checked first, so a client speaking another version hears about that rather
  // than about fields its version may define differently.
  const JsonValue* version = meta.find(kProtocolVersionKey);
  if (!json_is(version, Kind::String))
    return refuse("request metadata requires a protocol version");
  if (version->as_string() != kModernProtocolVersion) {
    // This refusal has its own error code and carries the requested and supported versions as
    // data, so a client can choose again without parsing the message.
    JsonObject data;
    data.insert_or_assign("requested", *version);
    data.insert_or_assign("supported", string_array_json({kModernProtocolVersion}));
    return jsonrpc_response(response_id, error_code::kUnsupportedProtocolVersion,
                            "unsupported protocol version", JsonValue::object(std::move(data)));
  }
  // Capabilities are mandatory, whereas the client info, progress token and log level below are
  // checked only when present.
  const JsonValue* capabilities = meta.find(kClientCapabilitiesKey);
  if (!json_is(capabilities, Kind::Object))
    return refuse("request metadata requires client capabilities");
  if (!parse_client_capabilities(capabilities->as_object()))
    return refuse("request metadata contains malformed client capabilities");
  const JsonValue* client_info = meta.find(kClientInfoKey);
  if (client_info != nullptr && !check_client_info(*client_info))
    return refuse("client info requires string name and version fields");
  const JsonValue* progress = meta.find("progressToken");
  if (progress != nullptr && progress->kind() != Kind::String && progress->kind() != Kind::Number)
    return refuse("request metadata contains an invalid progress token");
  const JsonValue* level = meta.find(kLogLevelKey);
  if (level != nullptr && !parse_log_level(*level))
    return refuse("request metadata contains an invalid log level");
  return std::nullopt;
}

}  // namespace

// Tests only that a modern key is present. A request with a malformed version still gives true
// here, and is refused later by parse_request_meta.
bool has_modern_meta(const sql::JsonValue& request) {
  const JsonValue* meta = json_member(params_of(request), "_meta");
  return json_is(meta, Kind::Object) && has_modern_member(*meta);
}

Result<RequestKind, sql::JsonValue> parse_request_meta(const sql::JsonValue& request,
                                                       std::string_view method,
                                                       const sql::JsonValue& response_id) {
  const JsonValue* meta = json_member(params_of(request), "_meta");
  // Applies to both kinds: a _meta that is, say, an array is refused before anyone asks whether
  // the request is modern.
  if (meta != nullptr && meta->kind() != Kind::Object)
    return std::unexpected(jsonrpc_response(response_id, error_code::kInvalidParams,
                                            "request params._meta must be an object"));
  if (meta == nullptr || !has_modern_member(*meta)) {
    // This method has no legacy form. Refusing it here is what lets dispatch_method answer it
    // without looking at the kind.
    if (method == "server/discover")
      return std::unexpected(jsonrpc_response(response_id, error_code::kInvalidParams,
                                              "request metadata requires a protocol version"));
    return RequestKind::Legacy;
  }
  if (std::optional<JsonValue> refusal = check_modern_meta(meta->as_object(), response_id))
    return std::unexpected(std::move(*refusal));
  return RequestKind::Modern;
}

// Returns the refusal text, or nullopt to let the request go on. Only the types of the two members
// are checked; their contents are neither read nor kept.
std::optional<std::string> parse_request_state(const sql::JsonValue& request,
                                               std::string_view method, RequestKind kind) {
  if (kind != RequestKind::Modern || (method != "tools/call" && method != "resources/read"))
    return std::nullopt;
  const JsonValue* params = params_of(request);
  // Absent params hold no state to check; whether the method can do without them is left to its
  // handler.
  if (!json_is(params, Kind::Object)) return std::nullopt;
  const JsonValue* state = json_member(params, "requestState");
  if (state != nullptr && state->kind() != Kind::String) return "requestState must be a string";
  const JsonValue* responses = json_member(params, "inputResponses");
  if (responses != nullptr && responses->kind() != Kind::Object)
    return "inputResponses must be an object";
  return std::nullopt;
}

std::optional<std::string> check_list_params(const sql::JsonValue& request) {
  const JsonValue* params = params_of(request);
  if (params == nullptr) return std::nullopt;
  if (params->kind() != Kind::Object) return "list params must be an object";
  // Tests for presence, not value, so even "cursor": null is refused. The lists are sent whole,
  // which leaves no later page for a cursor to point to.
  if (params->as_object().find("cursor") != nullptr) return "this list does not accept a cursor";
  return std::nullopt;
}

sql::JsonValue add_result_metadata(sql::JsonValue result, std::string_view method,
                                   RequestKind kind) {
  if (kind == RequestKind::Legacy) return result;
  // Handlers must therefore return an object, even an empty one, for any method a modern request
  // can reach.
  if (result.kind() != Kind::Object) unreachable("results of modern requests are JSON objects");
  JsonObject& out = result.as_object();
  out.insert_or_assign("resultType", json_string("complete"));
  JsonValue* meta = out.find("_meta");
  // A _meta supplied by the handler is kept and only the server info is set in it. When there is
  // none, an empty one is inserted and looked up again, because the first lookup gave no pointer
  // to write through.
  if (meta == nullptr) {
    out.insert_or_assign("_meta", JsonValue::object({}));
    meta = out.find("_meta");
  }
  if (meta->kind() != Kind::Object) unreachable("result metadata is a JSON object");
  meta->as_object().insert_or_assign(std::string(kServerInfoKey), server_info_json());
  // These four answers may be cached as public for 3600000 ms, which is one hour, so their content
  // should not depend on who is asking.
  if (method == "tools/list" || method == "resources/list" ||
      method == "resources/templates/list" || method == "server/discover") {
    out.insert_or_assign("ttlMs", json_integer(kPublicCacheTtlMs));
    out.insert_or_assign("cacheScope", json_string("public"));
  } else if (method == "resources/read") {
    // Resource contents are private with a lifetime of 0, which marks them stale at once. Methods
    // outside both branches, such as tools/call, get no cache members at all.
    out.insert_or_assign("ttlMs", json_integer(0));
    out.insert_or_assign("cacheScope", json_string("private"));
  }
  return result;
}

sql::JsonValue success_response(sql::JsonValue response_id, sql::JsonValue result) {
  return jsonrpc_response_to_json({std::move(response_id), std::move(result), std::nullopt});
}

}  // namespace orvanta::mcp
