// Whole writes and reads on a connected stream socket.
//
// Layer: sync (platform part).
#pragma once

#include <cstdint>
#include <span>

#include "common/io_error.h"
#include "common/result.h"

namespace orvanta::sync {

// Writes every byte. A peer that has gone is an error (EPIPE), never the
// SIGPIPE signal that would end the process.
Result<void, IoError> socket_send_all(int socket, std::span<const std::uint8_t> bytes);
// Fills `dest`; a connection that ends first is an error of the
// unexpected-end kind.
Result<void, IoError> socket_read_exact(int socket, std::span<std::uint8_t> dest);

}  // namespace orvanta::sync
