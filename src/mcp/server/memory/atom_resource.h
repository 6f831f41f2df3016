// The memory atom resource "memory://atom/{id}": every live atom of the
// server's region, read as the JSON that mem_get returns for it.
//
// Layer: mcp (server/memory).
#pragma once

#include <memory>

namespace orvanta::mcp {

class McpResource;

std::shared_ptr<const McpResource> make_atom_resource();

}  // namespace orvanta::mcp
