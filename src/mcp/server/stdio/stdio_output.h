// StdioOutput: standard output of one stdio connection, shared by the threads
// that answer requests.
//
// Layer: mcp (server/stdio). A thread that has a response ready writes it
// itself, one whole frame (text and newline) per write under the port's
// mutex, so frames never interleave: the worker writes its responses, the
// reader the pings it answers while the worker is idle, and the writer
// thread the reader's refusals. Handing every frame to the writer thread cost
// a wake-up per request, more than the work of a small request. After the
// first failed write the port writes nothing more, stops the connection and
// cancels every pending request.
#pragma once

#include <atomic>
#include <mutex>

#include "mcp/protocol/response_frame.h"
#include "mcp/server/stdio/in_flight_table.h"

namespace orvanta::mcp {

// Blocks SIGPIPE on the calling thread for the rest of its life, so that its
// writes skip changing the signal mask around every frame (two system calls
// per response). For the threads a connection starts; the reader runs on
// the caller's thread, whose mask is not ours to keep changed.
void keep_sigpipe_blocked();

class StdioOutput {
 public:
  StdioOutput(int fd, InFlightTable& in_flight, std::atomic<bool>& stop)
      : fd_(fd), in_flight_(in_flight), stop_(stop) {}
  StdioOutput(const StdioOutput&) = delete;
  StdioOutput& operator=(const StdioOutput&) = delete;

  // Writes `frame` (its bytes are consumed). Its in-flight entry leaves the
  // table first: a client may reuse an id as soon as it has read the answer,
  // and must not find it still in flight. A legacy initialize's outcome is
  // signalled after the write. False when this or an earlier write failed.
  bool write(OutgoingFrame& frame);

 private:
  int fd_;
  InFlightTable& in_flight_;
  std::atomic<bool>& stop_;
  std::mutex mutex_;
  bool failed_ = false;  // under mutex_
};

}  // namespace orvanta::mcp
