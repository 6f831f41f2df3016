// The worker thread of a stdio connection: handles the queued requests one
// after another, so no two requests, and no two tool calls, ever overlap.
//
// Layer: mcp (server/stdio).
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "mcp/protocol/response_frame.h"
#include "mcp/server/server_options.h"
#include "mcp/server/stdio/bounded_channel.h"
#include "mcp/server/stdio/in_flight_table.h"
#include "mcp/server/stdio/queued_request.h"

namespace orvanta::mcp {

class McpServer;

// Runs until the request queue is closed and drained, or the writer is gone.
// Drops requests cancelled while queued, passes tools/call through the
// connection's rate limiter, frames each response and hands it to the writer,
// and gives every request's bytes back to the pending budget.
void stdio_worker_loop(Receiver<QueuedRequest> requests, Sender<OutgoingFrame> frames,
                       InFlightTable& in_flight, std::atomic<bool>& stop,
                       std::shared_ptr<McpServer> server, std::string region, ServeConfig config);

}  // namespace orvanta::mcp
