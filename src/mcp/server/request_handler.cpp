/*
 * Answers one JSON-RPC request from envelope check to finished response. handle_request sets up
 * cancellation and read budgets, then answer_request validates the envelope and metadata, packs
 * what the handlers need into a MethodCall and passes it to dispatch_method. A handler returns
 * either a bare result object, which is wrapped with metadata and the id at the end, or a complete
 * error response, which goes out as it is. The request kind, Legacy or Modern, is settled before
 * dispatch because some methods exist for only one of them.
 */
#include "mcp/server/request_handler.h"

#include <cxxabi.h>

#include <string>

#include "core/cancel_scope.h"
#include "mcp/protocol/error_codes.h"
#include "mcp/protocol/json_rpc_response.h"
#include "mcp/server/diagnostic_line.h"
#include "mcp/server/initialize.h"
#include "mcp/server/mcp_server.h"
#include "mcp/server/request_meta.h"
#include "mcp/server/resource.h"
#include "mcp/server/stdio/queued_request.h"
#include "mcp/server/tool/tool_registry.h"
#include "mcp/server/tools_call.h"
#include "mem/recall/read_limits.h"
#include "sql/json/json_value.h"

namespace orvanta::mcp {

namespace {

using sql::JsonObject;
using sql::JsonValue;
using Kind = JsonValue::Kind;

// What every method handler may use of the request in hand.
struct MethodCall {
  // Apart from the flag, the limit and the kind, the members are references or views into data
  // owned further up the call. A MethodCall must therefore not outlive the answer_request frame
  // that builds it.
  const McpServer& server;
  std::string_view region;
  bool allow_protected_memory_erasure;
  std::uint64_t frame_limit;
  const JsonValue& request;
  std::string_view method;
  RequestKind kind;
  const JsonValue& id;
};

// A method's result object, or its complete error response.
using MethodOutcome = Result<JsonValue, JsonValue>;

std::unexpected<JsonValue> method_error(const MethodCall& call, std::int64_t code,
                                        std::string message) {
  // Builds the whole response here, id included, so callers up to answer_request can pass it on
  // without adding anything.
  return std::unexpected(jsonrpc_response(call.id, code, std::move(message)));
}

std::unexpected<JsonValue> method_not_found(const MethodCall& call) {
  return method_error(call, error_code::kMethodNotFound,
                      "method not found: " + std::string(call.method));
}

JsonValue single_member(std::string key, JsonValue value) {
  JsonObject out;
  out.insert_or_assign(std::move(key), std::move(value));
  return JsonValue::object(std::move(out));
}

MethodOutcome initialize_method(const MethodCall& call) {
  // The handshake belongs to legacy requests. A modern one states its protocol version in its own
  // metadata, so here the method counts as unknown.
  if (call.kind == RequestKind::Modern) return method_not_found(call);
  Result<std::string, std::string> requested = handle_initialize(call.request);
  if (!requested)
    return method_error(call, error_code::kInvalidParams, std::move(requested.error()));
  return initialize_result_json(negotiate_protocol_version(*requested));
}

// The three lists take no params beyond the metadata and answer whole.
MethodOutcome list_method(const MethodCall& call, std::string key, JsonValue (*items)()) {
  // Checked before items() is called, so a refused request builds no list.
  if (std::optional<std::string> refusal = check_list_params(call.request))
    return method_error(call, error_code::kInvalidParams, std::move(*refusal));
  return single_member(std::move(key), items());
}

JsonValue tool_descriptors() { return tool_descriptor_json(handle_tools_list(tool_registry())); }
// The list of concrete resources is an empty array rather than an error; the resource registry is
// announced through its templates instead.
JsonValue no_resources() { return JsonValue::array({}); }
JsonValue resource_templates() {
  return handle_resource_templates_list(collect_resource_templates(resource_registry()));
}

MethodOutcome tools_call(const MethodCall& call) {
  Result<ToolResult, ToolsCallError> result = handle_tools_call(
      call.server, call.region, call.allow_protected_memory_erasure, call.frame_limit,
      call.request);
  // The error's internal flag chooses the code: a server-side failure gives kInternalError,
  // anything else kInvalidParams. A ToolResult that does come back is sent as a JSON-RPC success.
  if (!result)
    return method_error(
        call, result.error().internal ? error_code::kInternalError : error_code::kInvalidParams,
        std::move(result.error().message));
  return tool_result_content(std::move(*result));
}

MethodOutcome resources_read(const MethodCall& call) {
  // Absent params, a missing uri and a uri that is not a string all meet in the one refusal below;
  // the null tests keep the lookups from following a missing member.
  const JsonValue* params = call.request.as_object().find("params");
  const JsonValue* uri = params != nullptr && params->kind() == Kind::Object
                             ? params->as_object().find("uri")
                             : nullptr;
  if (uri == nullptr || uri->kind() != Kind::String)
    return method_error(call, error_code::kInvalidParams, "resources/read requires a uri");
  const ToolContext context{call.server.memory(), call.region, call.allow_protected_memory_erasure,
                            call.frame_limit};
  ResourceRead read = handle_resources_read(resource_registry(), context, uri->as_string());
  // resource_error_response is told whether the request is modern and makes the full error
  // response, so it bypasses method_error.
  if (!read)
    return std::unexpected(resource_error_response(
        call.id, uri->as_string(), call.kind == RequestKind::Modern, std::move(read.error())));
  return single_member("contents", resource_contents_json(std::move(*read)));
}

MethodOutcome dispatch_method(const MethodCall& call) {
  const std::string_view m = call.method;
  // Ping is answered with an empty object for legacy requests only.
  if (m == "ping") {
    if (call.kind == RequestKind::Modern) return method_not_found(call);
    return JsonValue::object({});
  }
  if (m == "initialize") return initialize_method(call);
  if (m == "tools/list") return list_method(call, "tools", tool_descriptors);
  if (m == "tools/call") return tools_call(call);
  if (m == "resources/list") return list_method(call, "resources", no_resources);
  if (m == "resources/read") return resources_read(call);
  if (m == "resources/templates/list")
    return list_method(call, "resourceTemplates", resource_templates);
  // Only a modern request gets here: the metadata check refuses a legacy one.
  if (m == "server/discover") return server_discover_result_json();
  return method_not_found(call);
}

// The envelope checks in their fixed order, then metadata, request state,
// the method and the result metadata.
std::optional<JsonValue> answer_request(const McpServer& server, std::string_view region,
                                        bool allow_protected_memory_erasure,
                                        std::uint64_t frame_limit, const JsonValue& request) {
  // Without an object there is no member to take an id from, so the reply carries null.
  if (request.kind() != Kind::Object)
    return jsonrpc_response(JsonValue::null(), error_code::kInvalidRequest,
                            "invalid request: expected an object");
  const JsonObject& envelope = request.as_object();
  // Taken before the id is validated, so that the envelope refusals below can still name the
  // request they answer.
  const JsonValue early_id = request_id_of(request);
  const JsonValue* jsonrpc = envelope.find("jsonrpc");
  if (jsonrpc == nullptr || jsonrpc->kind() != Kind::String || jsonrpc->as_string() != "2.0")
    return jsonrpc_response(early_id, error_code::kInvalidRequest,
                            "invalid request: jsonrpc must be 2.0");
  const JsonValue* method = envelope.find("method");
  if (method == nullptr || method->kind() != Kind::String)
    return jsonrpc_response(early_id, error_code::kInvalidRequest,
                            "invalid request: missing method");
  const JsonValue* params = envelope.find("params");
  if (params != nullptr && params->kind() != Kind::Object)
    return jsonrpc_response(early_id, error_code::kInvalidRequest,
                            "invalid request: params must be an object");

  const JsonValue* id = envelope.find("id");
  // Comes after the envelope checks, so {"jsonrpc":"1.0"} still gets an error reply, while a
  // well-formed message without an id returns here and its method is never dispatched.
  if (id == nullptr) return std::nullopt;  // a notification is never answered
  // An id of the wrong type cannot be echoed, so this refusal uses null.
  if (!RequestId::from_json(*id))
    return jsonrpc_response(JsonValue::null(), error_code::kInvalidRequest,
                            "invalid request: id must be a string or integer");

  const std::string_view method_name = method->as_string();
  // Must precede the two steps that follow, since both the request state check and the handlers
  // depend on the kind.
  Result<RequestKind, JsonValue> kind = parse_request_meta(request, method_name, *id);
  if (!kind) return std::move(kind.error());
  if (std::optional<std::string> refusal = parse_request_state(request, method_name, *kind))
    return jsonrpc_response(*id, error_code::kInvalidParams, std::move(*refusal));

  // Aggregate initialisation goes by position, so these values must keep the order of the struct's
  // members.
  const MethodCall call{server,  region,      allow_protected_memory_erasure, frame_limit,
                        request, method_name, *kind,                          *id};
  MethodOutcome result = dispatch_method(call);
  if (!result) return std::move(result.error());
  // Metadata is added to successful results only; an error response has already left on the line
  // above.
  return success_response(*id, add_result_metadata(std::move(*result), method_name, *kind));
}

}  // namespace

std::optional<sql::JsonValue> handle_request(const McpServer& server, std::string_view region,
                                             std::uint64_t frame_limit,
                                             bool allow_protected_memory_erasure,
                                             const QueuedRequest& request,
                                             const sql::JsonValue& response_id) {
  try {
    // A request without an id has a token that nothing trips.
    CancelTokenRef token = request.entry ? request.entry->cancel : std::make_shared<CancelToken>();
    const mem::RequestBudgets budgets = mem::request_budgets(frame_limit);
    // Left in reverse order (the SQL stack, the secondary and primary
    // stacks, then the cancellation scope) before any failure is caught.
    const ScopedCancel cancel_scope(&server.memory().core(), std::move(token));
    const mem::RequestBudgetScope budget_scope(budgets);
    return answer_request(server, region, allow_protected_memory_erasure, frame_limit,
                          request.request);
  } catch (const abi::__forced_unwind&) {
    // Thread cancellation under glibc unwinds with this exception, and a handler that swallows it
    // ends the process. It must therefore stay ahead of the catch-all and be rethrown.
    throw;
  } catch (...) {
    write_diagnostic_line("request handler panicked");
    // Uses the id the caller worked out beforehand, as nothing from inside the try block can be
    // reached here. The exception's own text is neither sent nor logged.
    return jsonrpc_response(response_id, error_code::kInternalError, "internal server error");
  }
}

}  // namespace orvanta::mcp
