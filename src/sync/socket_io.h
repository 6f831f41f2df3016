// Whole writes and reads on a connected stream socket, and the waits of a
// sync run that Ctrl-C can end.
//
// Layer: sync (platform part).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "common/cancel_token.h"
#include "common/io_error.h"
#include "common/result.h"

namespace orvanta::sync {

// While it lives, every socket wait of the calling thread (connect, accept,
// each read and write) also ends once `token` is tripped: an error of the
// interrupted kind, "the operation was cancelled". The token is looked at
// whenever a signal interrupts the wait and at least five times a second, so
// that a signal delivered to another thread is seen too. Scopes nest.
class CancelSocketWaits {
 public:
  explicit CancelSocketWaits(CancelTokenRef token);
  ~CancelSocketWaits();
  CancelSocketWaits(const CancelSocketWaits&) = delete;
  CancelSocketWaits& operator=(const CancelSocketWaits&) = delete;

 private:
  CancelTokenRef previous_;
};

// Waits until `socket` is ready for `events` (poll(2) flags). Without a limit
// only cancellation ends the wait; with one, the time running out is an
// error of the would-block kind with `timeout_text`.
Result<void, IoError> wait_for_socket(int socket, short events,
                                      std::optional<std::chrono::milliseconds> limit,
                                      const char* timeout_text);

// Writes every byte, each wait for room bounded by the run's socket time-out.
// A peer that has gone is an error (never the SIGPIPE signal that would end
// the process) of the unexpected-end kind: "the peer closed the connection".
Result<void, IoError> socket_send_all(int socket, std::span<const std::uint8_t> bytes);
// Fills `dest`, each wait for data bounded by the run's socket time-out ("the
// peer sent nothing for 30 seconds", would-block kind); a connection that
// ends first is "the peer closed the connection" (unexpected-end kind).
Result<void, IoError> socket_read_exact(int socket, std::span<std::uint8_t> dest);

}  // namespace orvanta::sync
