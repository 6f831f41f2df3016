// stack_nearly_exhausted: whether the calling thread's stack has less than a
// reserve left below the caller. Recursive walks over trees a user controls
// test it and end in an error while there is still room to return one, so no
// statement can overflow a small thread stack (a 256 KiB thread holds far
// fewer levels than the parser's height limit allows).
//
// Layer: common. The stack's extent is read once per thread
// (pthread_getattr_np); the test itself is a comparison of two addresses.
#pragma once

#include <cstddef>

namespace orvanta {

// Room kept for the error path and for the walks between two tests. Frames
// are several times larger under AddressSanitizer.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr std::size_t kStackReserve = 160 * 1024;
#else
inline constexpr std::size_t kStackReserve = 64 * 1024;
#endif

bool stack_nearly_exhausted() noexcept;

}  // namespace orvanta
