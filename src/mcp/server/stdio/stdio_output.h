// StdioOutput: standard output of one stdio connection, shared by the threads
// that answer requests.
//
// Layer: mcp (server/stdio). A thread that has a response ready writes it
// itself, one whole frame (text and newline) per write under the port's
// mutex, so frames never interleave: the worker writes its responses, the
// reader the pings it answers while the worker is idle, and the writer
// thread the reader's refusals. Handing every frame to the writer thread cost
// a wake-up per request, more than the work of a small request. The reader
// may hold the frames it answers back to back from one read and write them
// together before it reads again: frames leave in the order they were handed
// to the port either way, since every write sends the held frames first.
// After the first failed write the port writes nothing more, stops the
// connection and cancels every pending request.
#pragma once

#include <signal.h>

#include <atomic>
#include <mutex>
#include <string>

#include "mcp/protocol/response_frame.h"
#include "mcp/server/stdio/in_flight_table.h"

namespace orvanta::mcp {

// Blocks SIGPIPE on the calling thread for the rest of its life, so that its
// writes skip changing the signal mask around every frame (two system calls
// per response). For the threads a connection starts.
void keep_sigpipe_blocked();

// Keeps SIGPIPE blocked on the calling thread while it lives, so that the
// port's writes on this thread skip changing the mask around every frame;
// then takes a SIGPIPE those writes raised and restores the mask. For the
// thread that called serve_stdio, whose mask is the caller's. Not nested.
class ScopedSigpipeBlock {
 public:
  ScopedSigpipeBlock();
  ScopedSigpipeBlock(const ScopedSigpipeBlock&) = delete;
  ScopedSigpipeBlock& operator=(const ScopedSigpipeBlock&) = delete;
  ~ScopedSigpipeBlock();

 private:
  sigset_t previous_;
  bool blocked_ = false;
};

class StdioOutput {
 public:
  StdioOutput(int fd, InFlightTable& in_flight, std::atomic<bool>& stop)
      : fd_(fd), in_flight_(in_flight), stop_(stop) {}
  StdioOutput(const StdioOutput&) = delete;
  StdioOutput& operator=(const StdioOutput&) = delete;

  // Writes the held frames and `frame` (its bytes are consumed). Its
  // in-flight entry leaves the table first: a client may reuse an id as soon
  // as it has read the answer, and must not find it still in flight. A
  // legacy initialize's outcome is signalled after the write. False when
  // this or an earlier write failed.
  bool write(OutgoingFrame& frame);

  // Keeps `frame` (consumed; it carries no initialize outcome) for the next
  // write or flush; its entry leaves the table now, as the frame's place in
  // the output is fixed. Writes at once when the held bytes pass a bound.
  // False when this or an earlier write failed.
  bool hold(OutgoingFrame& frame);

  // Writes the held frames, if any; false when that write failed. Holding
  // none, it returns at once without waiting for another thread's write.
  bool flush();

 private:
  // Writes `bytes` (whole frames) under mutex_; on failure stops the
  // connection. False when this or an earlier write failed.
  bool write_locked(const std::string& bytes);
  void fail();

  int fd_;
  InFlightTable& in_flight_;
  std::atomic<bool>& stop_;
  std::mutex mutex_;
  std::string held_;  // whole frames, each with its newline; under mutex_
  // Set with frames held and cleared once a write takes them, both under
  // mutex_; only the holding thread adds frames, so it reads a clear flag
  // without the mutex, which a write stalled on a full pipe keeps.
  std::atomic<bool> holding_{false};
  bool failed_ = false;  // under mutex_
};

}  // namespace orvanta::mcp
