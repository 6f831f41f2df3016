// serve_stdio: one MCP connection over the process's standard input and
// output, with its reader (the calling thread, which keeps SIGPIPE blocked
// while it serves and restores its mask after), worker and writer threads.
//
// Layer: mcp (server/stdio).
#pragma once

#include <memory>
#include <string>

#include "common/result.h"
#include "mcp/server/server_options.h"

namespace orvanta::mcp {

class McpServer;

// Runs the connection until standard input ends, a fatal stdio error, or a
// failed write; the error text of the reader, else the worker's or the
// writer's. Standard input is held for the whole connection.
Result<void, std::string> serve_stdio(std::shared_ptr<McpServer> server, std::string region,
                                      ServeConfig config);

}  // namespace orvanta::mcp
