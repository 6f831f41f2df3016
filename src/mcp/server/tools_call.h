// tools/call: finds the tool, calls it and turns its outcome into a result.
//
// Layer: mcp (server).
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "mcp/server/tool_result.h"

namespace orvanta::sql {
class JsonValue;
}

namespace orvanta::mcp {

class McpServer;

// A failure that is not a tool result: a -32602 refusal of the request, or
// (internal) a -32603 whose detail went to standard error only.
struct ToolsCallError {
  std::string message;
  bool internal = false;
};

// The tool's output, or its refusal as an isError result; the request's
// name and arguments are checked before the tool is looked up.
Result<ToolResult, ToolsCallError> handle_tools_call(const McpServer& server,
                                                     std::string_view region,
                                                     bool allow_protected_memory_erasure,
                                                     std::uint64_t frame_limit,
                                                     const sql::JsonValue& request);

}  // namespace orvanta::mcp
