// How many threads the process can start now. A thread limit (RLIMIT_NPROC,
// a container's pids limit) or the address-space limit makes pthread_create
// fail; libraries that start threads of their own (the TBB pool, libargon2)
// answer that with an exception on a thread where nothing catches it, or by
// leaving their threads running on freed memory. Their callers ask here first
// and give them only threads that could be started.
//
// Layer: common. A probe, not a reservation: a thread started elsewhere
// after it may still take the room, so callers keep a margin.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace orvanta {

// Starts up to `wanted` threads at once, each with a stack of `stack_bytes`
// (0: the default), and ends them: the number that started. Never throws;
// every thread it started has been joined when it returns.
std::size_t startable_threads(std::size_t wanted, std::size_t stack_bytes = 0) noexcept;

// Whether `wanted` more threads may meet a limit: a thread limit of the
// user's (RLIMIT_NPROC, which a root user is exempt from) within reach of the
// number of threads the whole system runs, an address-space limit, or a pids
// limit of the process's control group. Cheap: a few small reads.
bool thread_limits_near(std::size_t wanted) noexcept;

// The address space the process has mapped, in bytes (what RLIMIT_AS
// bounds), or none when it cannot be read.
std::optional<std::uint64_t> mapped_address_space() noexcept;

}  // namespace orvanta
