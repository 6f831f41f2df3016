// The identity of the calling thread as the Python layer records it: unique
// for the life of the process (operating-system thread ids are reused).
//
// Layer: python (no Python.h).
#pragma once

#include <cstdint>

namespace orvanta::python {

std::uint64_t current_thread_id() noexcept;

}  // namespace orvanta::python
