// Fallible reservations of large per-point and per-cell buffers: a failure
// becomes a PalixError Overflow text instead of ending the process.
#pragma once

#include <cstddef>
#include <new>
#include <stdexcept>
#include <string>

namespace orvanta::ann {

// The allocator's reasons, as they appear after "cannot allocate ...: ".
inline constexpr const char* kCapacityOverflowReason =
    "memory allocation failed because the computed capacity exceeded the collection's maximum";
inline constexpr const char* kAllocatorFailedReason =
    "memory allocation failed because the memory allocator returned an error";

// Runs `grow` (a reserve or resize of a container); returns the empty string on
// success, otherwise the reason it failed.
template <class Grow>
std::string try_allocate(Grow&& grow) {
  try {
    grow();
  } catch (const std::length_error&) {
    return kCapacityOverflowReason;
  } catch (const std::bad_alloc&) {
    return kAllocatorFailedReason;
  }
  return {};
}

}  // namespace orvanta::ann
