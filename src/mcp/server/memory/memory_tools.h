// The makers of the memory tools, for the catalogue's slots.
//
// Layer: mcp (server/memory).
#pragma once

#include <memory>

namespace orvanta::mcp {

// A forward declaration is enough, since a shared_ptr to an incomplete type may be named and
// returned. Code that calls methods on a tool needs the full definition from elsewhere.
class McpTool;

// Each maker hands out a pointer to const, so holders can share a tool but not change it.
std::shared_ptr<const McpTool> make_mem_recall();
std::shared_ptr<const McpTool> make_mem_fetch();
std::shared_ptr<const McpTool> make_mem_get();
std::shared_ptr<const McpTool> make_mem_edges();
std::shared_ptr<const McpTool> make_mem_profile();
std::shared_ptr<const McpTool> make_mem_summarize();
std::shared_ptr<const McpTool> make_mem_verify();
std::shared_ptr<const McpTool> make_mem_remember();
std::shared_ptr<const McpTool> make_mem_update();
std::shared_ptr<const McpTool> make_mem_link();
std::shared_ptr<const McpTool> make_mem_unlink();
std::shared_ptr<const McpTool> make_mem_remember_batch();
std::shared_ptr<const McpTool> make_mem_evolve();
std::shared_ptr<const McpTool> make_mem_evict();
std::shared_ptr<const McpTool> make_mem_forget();

}  // namespace orvanta::mcp
