// The tool catalogue of the MCP server: the tools in their listing order and
// by name, the tools/list descriptors and the stamp every schema receives.
//
// Layer: mcp (server/tool). The process-wide registry is built once, on first
// use, and never changes afterwards.
#pragma once

#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "mcp/server/tool/mcp_tool.h"

namespace orvanta::mcp {

class ToolRegistry {
 public:
  // `tools` in listing order; a later tool of the same name replaces an
  // earlier one in the map.
  explicit ToolRegistry(std::vector<std::shared_ptr<const McpTool>> tools);

  const std::vector<std::string_view>& names() const noexcept { return names_; }
  // The tool of that name, byte for byte; null when there is none.
  const McpTool* find(std::string_view name) const;

 private:
  std::vector<std::string_view> names_;
  std::unordered_map<std::string_view, std::shared_ptr<const McpTool>> by_name_;
};

// The process-wide registry: the catalogue's tools in catalogue order.
const ToolRegistry& tool_registry();

// Every registered tool's definition in registry order, schemas stamped.
std::vector<ToolDefinition> handle_tools_list(const ToolRegistry& registry);

// Sets "$schema" to the JSON Schema draft 2020-12 meta-schema URI; a schema
// that is not an object is a broken invariant.
void check_tool_schema(sql::JsonValue& schema);

// The tools/list descriptor array, in the definitions' order.
sql::JsonValue tool_descriptor_json(std::vector<ToolDefinition> definitions);

// Makes tool_registry() answer `registry` on the calling thread while it
// lives: the seam through which tests put tools of their own behind the
// request handler.
class ScopedToolRegistry {
 public:
  explicit ScopedToolRegistry(const ToolRegistry& registry);
  ~ScopedToolRegistry();
  ScopedToolRegistry(const ScopedToolRegistry&) = delete;
  ScopedToolRegistry& operator=(const ScopedToolRegistry&) = delete;

 private:
  const ToolRegistry* previous_;
};

}  // namespace orvanta::mcp
