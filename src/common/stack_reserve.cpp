#include "common/stack_reserve.h"

#include <pthread.h>

#include <cstdint>

namespace orvanta {
namespace {

// The lowest address the caller may use before the reserve; 0 when the
// extent cannot be read (the test then never trips).
std::uintptr_t stack_floor() noexcept {
  pthread_attr_t attr;
  if (::pthread_getattr_np(::pthread_self(), &attr) != 0) return 0;
  void* base = nullptr;
  std::size_t size = 0;
  const int rc = ::pthread_attr_getstack(&attr, &base, &size);
  ::pthread_attr_destroy(&attr);
  if (rc != 0 || size <= kStackReserve) return 0;
  return reinterpret_cast<std::uintptr_t>(base) + kStackReserve;
}

}  // namespace

bool stack_nearly_exhausted() noexcept {
  thread_local const std::uintptr_t floor = stack_floor();
  return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)) < floor;
}

}  // namespace orvanta
