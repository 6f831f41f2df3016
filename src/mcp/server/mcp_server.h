// McpServer: the state that the worker of the MCP server's connection uses,
// the memory engine over the opened database with the configured region
// attached. Shared by the construction and the worker; the engine (and then
// the database) is released when the last holder lets go.
//
// Layer: mcp (server).
#pragma once

#include <memory>
#include <string>

#include "common/result.h"
#include "mem/engine.h"

namespace orvanta::mcp {

struct McpServerOptions;

class McpServer {
 public:
  explicit McpServer(std::unique_ptr<mem::Memory> memory) : memory_(std::move(memory)) {}

  // Checks the options, reads the passphrase from ORVANTA_KEY, opens or
  // creates the database, attaches the one region with the mock embedder,
  // announces itself on standard error and serves standard input and output
  // until the connection ends. A failure is the whole message, without the
  // "orvantadb-mcp: " prefix the caller adds.
  static Result<void, std::string> from_options(const McpServerOptions& options);

  mem::Memory& memory() const noexcept { return *memory_; }

 private:
  std::unique_ptr<mem::Memory> memory_;
};

}  // namespace orvanta::mcp
