// The pieces of the MCP server's start-up (McpServer::from_options) that
// stand on their own.
//
// Layer: mcp (server).
#pragma once

#include <memory>
#include <string>

#include "common/result.h"

namespace orvanta::mem {
class Embedder;
class Memory;
}  // namespace orvanta::mem

namespace orvanta::mcp {

// Warns on standard error that recall is keyword-only and builds the mock
// embedder with the shape of the existing region `region`, or dimension 256
// and the cosine metric when there is none.
Result<std::shared_ptr<mem::Embedder>, std::string> warn_mock_embedder(mem::Memory& memory,
                                                                       const std::string& region);

}  // namespace orvanta::mcp
