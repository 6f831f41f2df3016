// The worker thread of a stdio connection: handles the queued requests one
// after another, so no two requests, and no two tool calls, ever overlap.
//
// Layer: mcp (server/stdio).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "mcp/protocol/response_frame.h"
#include "mcp/server/server_options.h"
#include "mcp/server/stdio/bounded_channel.h"
#include "mcp/server/stdio/in_flight_table.h"
#include "mcp/server/stdio/queued_request.h"

namespace orvanta::mcp {

class McpServer;
class StdioOutput;
class ToolRateLimiter;

// Answers one accepted request of a connection and writes its frame. The
// worker uses it for every queued request; the reader for a request that
// needs no database (a ping, a list) and arrives while nothing is queued or
// running, which the worker would have answered next in the same way. Holds
// no state between requests.
class RequestServer {
 public:
  RequestServer(StdioOutput& output, InFlightTable& in_flight, std::shared_ptr<McpServer> server,
                std::string region, ServeConfig config);

  // Drops `queued` when it was cancelled, else handles it (a tools/call
  // through `limiter`, which may be null only for requests that are not
  // tools/call) and claims its entry; the response frame, or none when
  // nothing is to be written.
  std::optional<OutgoingFrame> answer(QueuedRequest& queued, ToolRateLimiter* limiter) const;

  // answer(), then writes the frame. False when standard output is gone and
  // the connection must end.
  bool serve(QueuedRequest& queued, ToolRateLimiter* limiter) const;

  StdioOutput& output() const noexcept { return output_; }

 private:
  StdioOutput& output_;
  InFlightTable& in_flight_;
  std::shared_ptr<McpServer> server_;
  std::string region_;
  ServeConfig config_;
};

// Runs until the request queue is closed and drained, or standard output is
// gone. Passes tools/call through the connection's rate limiter and gives
// every request's bytes back to the pending budget once it is answered.
void stdio_worker_loop(Receiver<QueuedRequest> requests, const RequestServer& server,
                       std::uint32_t tool_rate_limit);

}  // namespace orvanta::mcp
