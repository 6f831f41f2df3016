// The statement memory guard: ends a statement that has grown the process
// while the room under the tightest memory limit (common/memory_room.h) fell
// below its floor, before an allocation fails or the kernel kills the
// process. A statement that cannot spill its rows then ends with an error.
//
// Layer: common. The state is the calling thread's. The cancellation polls
// every long loop already makes (sql::is_cancelled, cancel_requested) count
// here; every kPollsPerClock polls the coarse clock is read, and at an
// interval of milliseconds the room is probed. Outside a StatementMemoryGuard
// a poll costs one decrement and never stops anything. The growth measured is
// the process's, so a statement running beside one that grows the process may
// be stopped too; one that has not grown it by kMinGrowth never is.
#pragma once

#include <cstdint>

#include "common/memory_room.h"

namespace orvanta {

inline constexpr std::uint32_t kPollsPerClock = 64;
inline constexpr std::uint64_t kMinGrowth = std::uint64_t{16} << 20;

struct MemoryGuardThread {
  // Polls left before the next look at the clock; the largest value while
  // disarmed, 1 once stopped (each poll then answers at once).
  std::uint32_t countdown = ~std::uint32_t{0};
  std::uint32_t depth = 0;  // nested guards on this thread
  bool stopped = false;
  bool has_baseline = false;
  std::int64_t next_probe_ns = 0;  // 0: the clock not read yet
  ProcessMemory baseline;
};

extern constinit thread_local MemoryGuardThread t_memory_guard;

// Out of line: the clock, the probe and the decision.
bool memory_guard_tick() noexcept;

// True when the current statement is to end for memory. The polls'
// hot path: one decrement.
inline bool memory_guard_stops() noexcept {
  MemoryGuardThread& state = t_memory_guard;
  if (state.countdown > 1) [[likely]] {
    --state.countdown;
    return false;
  }
  return memory_guard_tick();
}

// Arms the guard for the statement run while it lives; guards nest, and the
// outermost one's statement is the one measured. Once stopped, every poll of
// the thread answers true until the outermost guard ends.
class StatementMemoryGuard {
 public:
  StatementMemoryGuard() noexcept;
  ~StatementMemoryGuard();
  StatementMemoryGuard(const StatementMemoryGuard&) = delete;
  StatementMemoryGuard& operator=(const StatementMemoryGuard&) = delete;

  // Whether the statement was stopped: its error, whatever the loops made
  // of the poll, is the memory error.
  bool stopped() const noexcept { return t_memory_guard.stopped; }
};

}  // namespace orvanta
