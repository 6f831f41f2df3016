// How much more memory the process may take before a limit ends it: the
// tightest of its control group's memory limit (v2, or v1), RLIMIT_AS and
// RLIMIT_DATA, and the system's available memory and swap.
//
// Layer: common. A probe of a few small /proc and /sys reads (tens of
// microseconds): callers ask at a coarse interval, never per row. Another
// process may take the room found a moment later; callers keep a floor.
#pragma once

#include <cstdint>
#include <optional>

namespace orvanta {

// The process's own memory, in bytes, as /proc/self/statm counts it.
struct ProcessMemory {
  std::uint64_t mapped = 0;    // address space: what RLIMIT_AS bounds
  std::uint64_t resident = 0;  // what a control group and the system count
  std::uint64_t data = 0;      // data and stack: what RLIMIT_DATA bounds
};

// Which of ProcessMemory's measures a limit counts.
enum class MemoryMeasure { Mapped, Resident, Data };

// The tightest limit found: the bytes left under it and the floor under
// which the process is near it (a share of the limit, within bounds).
struct MemoryRoom {
  std::uint64_t left = 0;
  std::uint64_t floor = 0;
  MemoryMeasure measure = MemoryMeasure::Resident;

  bool near() const noexcept { return left < floor; }
};

// None where /proc cannot be read.
std::optional<ProcessMemory> process_memory() noexcept;

// The limit with the least room above its floor, given the process's memory
// `own`; none where no limit can be read (no /proc, no control group, no
// rlimit set). Never throws and allocates nothing.
std::optional<MemoryRoom> memory_room(const ProcessMemory& own) noexcept;

// Test hook: makes memory_room report `left` bytes under a limit of the
// resident measure (a floor of kFakedRoomFloor), in place of every real
// limit; none restores the real probe. Returns the previous setting.
inline constexpr std::uint64_t kFakedRoomFloor = std::uint64_t{64} << 20;
std::optional<std::uint64_t> set_faked_memory_room(std::optional<std::uint64_t> left) noexcept;

}  // namespace orvanta
