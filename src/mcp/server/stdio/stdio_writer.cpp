/*
 * Passes frames from the channel to the shared output until either one ends.
 */
#include "mcp/server/stdio/stdio_writer.h"

#include "mcp/server/stdio/stdio_output.h"

namespace orvanta::mcp {

void stdio_writer_loop(Receiver<OutgoingFrame> frames, StdioOutput& output) {
  while (std::optional<OutgoingFrame> frame = frames.recv()) {
    if (!output.write(*frame)) return;
  }
}

}  // namespace orvanta::mcp
