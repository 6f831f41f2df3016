// The result of one tools/call and its JSON form.
//
// Layer: mcp (server).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mcp/server/tool/mcp_tool.h"
#include "sql/json/json_value.h"

namespace orvanta::mcp {

// One content item: a text, or a link to a resource.
struct ToolContent {
  std::variant<std::string, ResourceLink> item;
};

struct ToolResult {
  std::vector<ToolContent> content;
  std::optional<sql::JsonValue> structured_content;
  std::optional<bool> is_error;
};

// A successful call without links: one text item holding the value as
// compact JSON, the value as structured content, isError false.
ToolResult tool_result_from_value(sql::JsonValue value);

// A refused call: one text item holding the message, isError true.
ToolResult tool_error_result(std::string message);

// {"content": [...], "isError"?, "structuredContent"?}
sql::JsonValue tool_result_content(ToolResult result);

}  // namespace orvanta::mcp
