// StdioSession: the state of one MCP connection over standard input and
// output, shared by its three threads.
//
// Layer: mcp (server/stdio). The reader (the thread that called serve_stdio)
// alone owns `mode` and the sending end of the request queue; the worker
// receives the requests and writes their responses; the writer receives and
// writes the reader's refusals (StdioOutput keeps the frames whole). The
// session lives on serve_stdio's stack and outlives both threads it starts.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "mcp/protocol/response_frame.h"
#include "mcp/server/stdio/bounded_channel.h"
#include "mcp/server/stdio/in_flight_table.h"
#include "mcp/server/stdio/pending_budget.h"
#include "mcp/server/stdio/queued_request.h"

namespace orvanta::sql {
class JsonValue;
}

namespace orvanta::mcp {

// The handshake state of a connection.
enum class ConnectionMode : std::uint8_t {
  New,                        // no request has fixed the connection's style yet
  Discovered,                 // server/discover with metadata was accepted; style still open
  LegacyAwaitingInitialized,  // a legacy initialize succeeded; notifications/initialized awaited
  Legacy,                     // the legacy handshake is complete
  Modern,                     // every request must carry per-request protocol metadata
};

inline constexpr std::size_t kRequestQueueCapacity = 16;
inline constexpr std::uint64_t kMaxSerializedIdBytes = 256;

struct StdioSession {
  ConnectionMode mode = ConnectionMode::New;
  InFlightTable in_flight;
  std::shared_ptr<PendingBudget> pending = std::make_shared<PendingBudget>();
  std::atomic<bool> stop{false};   // the connection must end
  Sender<QueuedRequest> requests;  // the reader's end of the queue to the worker
  Sender<OutgoingFrame> frames;    // the reader's end of the channel to the writer
};

// The -31998 refusal of a request the connection has no room for.
sql::JsonValue server_busy_error(sql::JsonValue id, std::string reason);

// Hands `frame` to the writer, waiting while its slot is full. When the writer
// is gone the frame's pending entry is cancelled and removed, the connection
// is stopped, and the answer is false.
bool send_to_writer(StdioSession& session, OutgoingFrame frame);

}  // namespace orvanta::mcp
