#include "common/memory_guard.h"

#include <time.h>

#include <algorithm>
#include <limits>

namespace orvanta {

constinit thread_local MemoryGuardThread t_memory_guard;

namespace {

constexpr std::int64_t kMillisecond = 1'000'000;
constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();
// The rate the room is assumed to shrink at: the next probe comes before
// a statement allocating this fast could use the margin above the floor.
constexpr std::uint64_t kBytesPerMillisecond = std::uint64_t{8} << 20;
constexpr std::int64_t kShortestInterval = 5 * kMillisecond;
constexpr std::int64_t kLongestInterval = 100 * kMillisecond;

std::int64_t coarse_now_ns() noexcept {
  timespec now{};
  (void)::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

std::uint64_t measured(const ProcessMemory& memory, MemoryMeasure measure) noexcept {
  switch (measure) {
    case MemoryMeasure::Mapped: return memory.mapped;
    case MemoryMeasure::Data: return memory.data;
    case MemoryMeasure::Resident: break;
  }
  return memory.resident;
}

// Probes the room: true when the statement is to stop; else sets the time
// of the next probe from the margin left.
bool probe(MemoryGuardThread& state, std::int64_t now) noexcept {
  const std::optional<ProcessMemory> own = process_memory();
  const std::optional<MemoryRoom> room = own ? memory_room(*own) : std::nullopt;
  if (!room) {
    // No /proc, or no limit: nothing to guard this statement against.
    state.next_probe_ns = kNever;
    return false;
  }
  if (!state.has_baseline) {
    state.baseline = *own;
    state.has_baseline = true;
  }
  const std::uint64_t now_size = measured(*own, room->measure);
  const std::uint64_t start_size = measured(state.baseline, room->measure);
  if (room->near() && now_size > start_size && now_size - start_size >= kMinGrowth) return true;
  const std::uint64_t margin = room->near() ? 0 : room->left - room->floor;
  const auto interval = static_cast<std::int64_t>(
      std::min<std::uint64_t>(margin / kBytesPerMillisecond, kLongestInterval / kMillisecond)) * kMillisecond;
  state.next_probe_ns = now + std::max(interval, kShortestInterval);
  return false;
}

}  // namespace

bool memory_guard_tick() noexcept {
  MemoryGuardThread& state = t_memory_guard;
  if (state.stopped) {
    state.countdown = 1;
    return true;
  }
  if (state.depth == 0) {
    state.countdown = ~std::uint32_t{0};
    return false;
  }
  state.countdown = kPollsPerClock;
  const std::int64_t now = coarse_now_ns();
  if (state.next_probe_ns == 0) {
    // A statement that runs this long is probed: from now on, at the
    // shortest interval first.
    state.next_probe_ns = now + kShortestInterval;
    return false;
  }
  if (now < state.next_probe_ns) return false;
  if (!probe(state, now)) return false;
  state.stopped = true;
  state.countdown = 1;
  return true;
}

StatementMemoryGuard::StatementMemoryGuard() noexcept {
  MemoryGuardThread& state = t_memory_guard;
  if (state.depth++ != 0) return;
  state.countdown = kPollsPerClock;
  state.stopped = false;
  state.has_baseline = false;
  state.next_probe_ns = 0;
}

StatementMemoryGuard::~StatementMemoryGuard() {
  MemoryGuardThread& state = t_memory_guard;
  if (--state.depth != 0) return;
  state.countdown = ~std::uint32_t{0};
  state.stopped = false;
}

}  // namespace orvanta
