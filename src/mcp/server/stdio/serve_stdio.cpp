/*
 * Runs one connection from setup to shutdown. The calling thread reads input, a worker thread
 * takes requests from one channel, and a writer thread takes frames from another; they share a
 * session holding the in-flight table and the stop flag. Shutdown has a fixed order: cancel
 * pending requests, drop both senders, join both threads, and only then read how they ended.
 */
#include "mcp/server/stdio/serve_stdio.h"

#include <unistd.h>

#include <cxxabi.h>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/internal_error.h"
#include "mcp/server/mcp_server.h"
#include "mcp/server/stdio/stdio_output.h"
#include "mcp/server/stdio/stdio_reader.h"
#include "mcp/server/stdio/stdio_session.h"
#include "mcp/server/stdio/stdio_worker.h"
#include "mcp/server/stdio/stdio_writer.h"

namespace orvanta::mcp {

namespace {

constexpr std::uint64_t kMinFrameLimit = 512;

// Standard input belongs to one connection at a time in this process.
std::mutex& stdin_lock() {
  static std::mutex lock;
  return lock;
}

// Runs `body` on a new thread; `panicked` records an escaped exception,
// which ends only that thread.
template <class Body>
std::thread start_guarded(bool& panicked, Body body) {
  // The flag is captured by reference and is a plain bool, so it must outlive the thread and be
  // read only after the join.
  return std::thread([&panicked, body = std::move(body)]() mutable {
    try {
      body();
    } catch (abi::__forced_unwind&) {
      // glibc unwinds a cancelled or exiting thread with this exception; swallowing it would abort
      // the process.
      throw;
    } catch (...) {
      panicked = true;
    }
  });
}

}  // namespace

Result<void, std::string> serve_stdio(std::shared_ptr<McpServer> server, std::string region,
                                      ServeConfig config) {
  // A second call waits here until the first connection has ended.
  std::lock_guard input(stdin_lock());
  if (config.frame_limit < kMinFrameLimit || config.tool_rate_limit == 0) {
    return std::unexpected(std::string(
        "stdio frame limit must be at least 512 bytes and tool rate limit must be non-zero"));
  }
  // The session, output and request server are declared before the threads that refer to them, and
  // each path below joins the threads before these go.
  StdioSession session;
  auto requests = make_channel<QueuedRequest>(kRequestQueueCapacity);
  auto frames = make_channel<OutgoingFrame>(1);
  session.requests = std::move(requests.sender);
  session.frames = std::move(frames.sender);

  StdioOutput output(STDOUT_FILENO, session.in_flight, session.stop);
  const RequestServer request_server(output, session.in_flight, std::move(server),
                                     std::move(region), config);
  bool worker_panicked = false;
  bool writer_panicked = false;
  std::thread worker, writer;
  try {
    worker = start_guarded(worker_panicked,
                           [&, receiver = std::move(requests.receiver)]() mutable {
                             keep_sigpipe_blocked();
                             stdio_worker_loop(std::move(receiver), request_server,
                                               config.tool_rate_limit);
                           });
    writer = start_guarded(writer_panicked, [&, receiver = std::move(frames.receiver)]() mutable {
      keep_sigpipe_blocked();
      stdio_writer_loop(std::move(receiver), output);
    });
  } catch (const std::system_error& error) {
    // The connection needs both threads before the reader runs.
    session.requests.reset();
    session.frames.reset();
    // If the writer failed to start, the worker is already running; destroying a joinable
    // std::thread would terminate the process.
    if (worker.joinable()) worker.join();
    return std::unexpected(std::string("start stdio threads: ") + error.what());
  }
  Result<void, std::string> read;
  {
    const ScopedSigpipeBlock sigpipe;
    read = stdio_reader_loop(STDIN_FILENO, session, request_server, config.frame_limit);
  }
  // Requests still pending when reading ends are cancelled first, so that the join below need not
  // wait for their full work.
  cancel_all_in_flight(session.in_flight);
  // The senders go before the joins, since a loop still waiting on an open channel would never let
  // its join return.
  session.requests.reset();
  session.frames.reset();
  worker.join();
  writer.join();
  // The reader's error wins over a panic in either thread, and the worker's panic over the
  // writer's.
  if (!read) return read;
  if (worker_panicked) return std::unexpected(std::string("stdio worker panicked"));
  if (writer_panicked) return std::unexpected(std::string("stdio writer panicked"));
  return {};
}

}  // namespace orvanta::mcp
