// The edge triple that mem_link and mem_unlink name: its fields and checks.
//
// Layer: mcp (server/memory).
#pragma once

#include <cstdint>
#include <string>

#include "common/result.h"
#include "mcp/server/memory/argument_decoding.h"
#include "mcp/server/tool/mcp_tool.h"
#include "mem/edges/edge_kind.h"

namespace orvanta::mcp {

struct EdgeArgs {
  std::int64_t src = 0;
  std::int64_t dst = 0;
  std::string kind;
};

// `src`, `dst`, `kind`, all required, decoding into `args`.
std::array<ArgumentField, 3> edge_argument_fields(EdgeArgs& args);

// "src and dst must be positive integers" when either is below 1.
Result<void, McpToolError> check_edge_ends(const EdgeArgs& args);
// The kind of that exact name, else "unknown edge kind '{}'".
Result<mem::EdgeKind, McpToolError> parse_edge_kind_argument(const std::string& kind);

// The input schema's properties of the triple.
sql::JsonObject edge_properties();

}  // namespace orvanta::mcp
