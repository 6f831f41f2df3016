// The writer thread of a stdio connection: the only writer of standard
// output, one whole frame (text and newline) at a time.
//
// Layer: mcp (server/stdio).
#pragma once

#include <atomic>

#include "mcp/protocol/response_frame.h"
#include "mcp/server/stdio/bounded_channel.h"
#include "mcp/server/stdio/in_flight_table.h"

namespace orvanta::mcp {

// Writes every frame received to `fd` until every sender is gone and the
// channel is drained, or until a write fails: then it stops the connection,
// cancels every pending request and ends without a word, since standard
// output is gone and standard error is not the client's.
void stdio_writer_loop(Receiver<OutgoingFrame> frames, int fd, InFlightTable& in_flight,
                       std::atomic<bool>& stop);

}  // namespace orvanta::mcp
