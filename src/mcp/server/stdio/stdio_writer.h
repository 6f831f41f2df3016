// The writer thread of a stdio connection: writes the frames handed to it
// (the reader's refusals) through the connection's output, one at a time.
//
// Layer: mcp (server/stdio).
#pragma once

#include "mcp/protocol/response_frame.h"
#include "mcp/server/stdio/bounded_channel.h"

namespace orvanta::mcp {

class StdioOutput;

// Writes every frame received until every sender is gone and the channel is
// drained, or until a write fails (the output then stops the connection and
// cancels every pending request); it ends without a word, since standard
// output is gone and standard error is not the client's.
void stdio_writer_loop(Receiver<OutgoingFrame> frames, StdioOutput& output);

}  // namespace orvanta::mcp
