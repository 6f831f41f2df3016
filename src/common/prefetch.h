// Software prefetch of the cache lines that hold a byte range. A loop of
// __builtin_prefetch is no use on its own: GCC deletes a loop whose body has
// no side effect once it may assume the loop ends, prefetches and all (every
// such loop whose bound is not a constant); the asm statement is kept.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvanta {

inline void prefetch_line(const void* p) noexcept {
#if defined(__x86_64__) || defined(__i386__)
  asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(p)));
#else
  __builtin_prefetch(p);
#endif
}

// Every 64-byte line that holds a byte of [p, p + bytes).
inline void prefetch_range(const void* p, std::size_t bytes) noexcept {
  constexpr std::uintptr_t kLine = 64;
  const auto start = reinterpret_cast<std::uintptr_t>(p);
  for (std::uintptr_t at = start & ~(kLine - 1); at < start + bytes; at += kLine) {
    prefetch_line(reinterpret_cast<const void*>(at));
  }
}

}  // namespace orvanta
