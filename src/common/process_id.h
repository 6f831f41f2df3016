// The calling process's id, cheap enough for every engine entry: read from a
// variable that a fork handler refreshes in the child, not from a system call.
//
// Layer: common. A process made by a raw clone() or vfork() without exec
// bypasses the fork handler; fork(), and with it Python's os.fork and
// multiprocessing's fork start method, runs it.
#pragma once

#include <cstdint>

namespace orvanta {

std::int64_t current_process_id() noexcept;

}  // namespace orvanta
