/*
 * Checks the shape of a request, finds its tool in the registry current on this thread, calls it
 * and sorts the outcome into three: a result, a tool's refusal as an isError result, or a
 * ToolsCallError.
 */
#include "mcp/server/tools_call.h"

#include "mcp/server/diagnostic_line.h"
#include "mcp/server/mcp_server.h"
#include "mcp/server/tool/tool_registry.h"
#include "sql/json/json_value.h"

namespace orvanta::mcp {

namespace {

using sql::JsonValue;
using Kind = JsonValue::Kind;

std::unexpected<ToolsCallError> tools_call_refusal(std::string message) {
  return std::unexpected(ToolsCallError{std::move(message), false});
}

}  // namespace

Result<ToolResult, ToolsCallError> handle_tools_call(const McpServer& server,
                                                     std::string_view region,
                                                     bool allow_protected_memory_erasure,
                                                     std::uint64_t frame_limit,
                                                     const sql::JsonValue& request) {
  const JsonValue* params = request.as_object().find("params");
  const JsonValue* name = params != nullptr && params->kind() == Kind::Object
                              ? params->as_object().find("name")
                              : nullptr;
  if (name == nullptr || name->kind() != Kind::String)
    return tools_call_refusal("tools/call requires a tool name");
  // A request without arguments calls the tool with an empty object. params needs no second null
  // check below, since a name was found in it.
  JsonValue arguments = JsonValue::object({});
  if (const JsonValue* given = params->as_object().find("arguments")) {
    if (given->kind() != Kind::Object)
      return tools_call_refusal("tools/call arguments must be an object");
    arguments = *given;
  }
  const McpTool* tool = tool_registry().find(name->as_string());
  if (tool == nullptr) return tools_call_refusal("unknown tool: " + name->as_string());

  // The context holds this string's address, so it has to outlive both calls on the tool below; it
  // is read after them.
  std::string note;
  const ToolContext context{server.memory(), region, allow_protected_memory_erasure, frame_limit,
                            &note};
  Result<JsonValue, McpToolError> output = tool->call(context, std::move(arguments));
  if (!output) {
    const McpToolError::Kind kind = output.error().kind;
    if (kind == McpToolError::Kind::Internal ||
        kind == McpToolError::Kind::InternalResourceFailure) {
      // The detail goes to the diagnostic line and the caller gets a fixed text, so the internal
      // message is not part of the answer.
      write_diagnostic_line("internal tool failure: " + output.error().message);
      return std::unexpected(ToolsCallError{"internal server error", true});
    }
    return tool_error_result(std::move(output.error().message));
  }
  // The links are worked out from the output before the next line moves it away. The content order
  // is then the JSON text, the links, and the note when it is not empty.
  std::vector<ResourceLink> links = tool->resource_links(context, *output);
  ToolResult result = tool_result_from_value(std::move(*output));
  for (ResourceLink& link : links) result.content.push_back({std::move(link)});
  if (!note.empty()) result.content.push_back({std::move(note)});
  return result;
}

}  // namespace orvanta::mcp
