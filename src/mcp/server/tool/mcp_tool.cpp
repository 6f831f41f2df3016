/*
 * Supplies the default for tools without links: an empty list, whatever the output.
 */
#include "mcp/server/tool/mcp_tool.h"

namespace orvanta::mcp {

std::vector<ResourceLink> McpTool::resource_links(const ToolContext&, const sql::JsonValue&) const {
  return no_resource_links();
}

std::vector<ResourceLink> no_resource_links() { return {}; }

}  // namespace orvanta::mcp
