// Replaces the global allocation functions of a test program to count calls
// and the bytes they ask for.
// Include it from exactly one file of a test executable (it defines the
// replacements); read the count only around the code under test.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace orvanta::test {

inline std::atomic<std::size_t> g_allocations{0};
inline std::atomic<std::size_t> g_allocated_bytes{0};

inline void* counted_allocation(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  g_allocated_bytes.fetch_add(size, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

// Heap allocations made by `f`.
template <class F>
std::size_t allocations_in(F&& f) {
  const std::size_t before = g_allocations.load();
  f();
  return g_allocations.load() - before;
}

// Bytes asked for by the heap allocations made by `f` (on any thread).
template <class F>
std::size_t bytes_allocated_in(F&& f) {
  const std::size_t before = g_allocated_bytes.load();
  f();
  return g_allocated_bytes.load() - before;
}

}  // namespace orvanta::test

// Every form that pairs with the deletes below is replaced, the nothrow ones
// included: std::stable_sort's buffer comes from the nothrow new and goes
// back through the plain delete, so a nothrow new left to the runtime (a
// sanitizer's, say) would be freed by the wrong function.
void* operator new(std::size_t size) { return orvanta::test::counted_allocation(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  orvanta::test::g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void* operator new[](std::size_t size) { return orvanta::test::counted_allocation(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
