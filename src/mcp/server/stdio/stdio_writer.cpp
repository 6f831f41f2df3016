#include "mcp/server/stdio/stdio_writer.h"

#include <signal.h>

#include <cstdint>
#include <span>

#include "core/descriptor_io.h"
#include "mcp/server/stdio/initialize_outcome.h"

namespace orvanta::mcp {

namespace {

// A client that closed its end of the pipe makes write(2) fail with EPIPE
// instead of ending the process with SIGPIPE. A pending SIGPIPE dies with
// this thread.
void block_sigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool write_frame(int fd, std::string& bytes) {
  bytes.push_back('\n');  // text and newline in one write
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  return write_all(fd, std::span(data, bytes.size())).has_value();
}

}  // namespace

void stdio_writer_loop(Receiver<OutgoingFrame> frames, int fd, InFlightTable& in_flight,
                       std::atomic<bool>& stop) {
  block_sigpipe();
  while (std::optional<OutgoingFrame> frame = frames.recv()) {
    const bool written = write_frame(fd, frame->bytes);
    if (frame->id) in_flight_remove(in_flight, *frame->id, frame->entry);
    if (!written) {
      signal_initialize_outcome(frame->initialize_outcome, false);
      stop.store(true);
      cancel_all_in_flight(in_flight);
      return;
    }
    signal_initialize_outcome(frame->initialize_outcome, frame->initialize_succeeded);
  }
}

}  // namespace orvanta::mcp
