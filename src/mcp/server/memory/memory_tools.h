// The makers of the memory tools, for the catalogue's slots.
//
// Layer: mcp (server/memory).
#pragma once

#include <memory>

namespace orvanta::mcp {

class McpTool;

std::shared_ptr<const McpTool> make_mem_get();
std::shared_ptr<const McpTool> make_mem_remember();
std::shared_ptr<const McpTool> make_mem_update();
std::shared_ptr<const McpTool> make_mem_link();
std::shared_ptr<const McpTool> make_mem_unlink();

}  // namespace orvanta::mcp
