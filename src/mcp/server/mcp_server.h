// McpServer: the state that the worker of the MCP server's connection uses,
// the memory engine over the opened database with the configured region
// attached. Shared by the construction and the worker; the engine (and then
// the database) is released when the last holder lets go.
//
// Layer: mcp (server).
#pragma once

#include <memory>

#include "mem/engine.h"

namespace orvanta::mcp {

class McpServer {
 public:
  explicit McpServer(std::unique_ptr<mem::Memory> memory) : memory_(std::move(memory)) {}

  mem::Memory& memory() const noexcept { return *memory_; }

 private:
  std::unique_ptr<mem::Memory> memory_;
};

}  // namespace orvanta::mcp
