// Anonymous memory for large buffers (the page arena's chunks, an in-memory
// database, the key derivation's blocks), asked to be backed by huge pages:
// on a virtual machine a 4 KiB first-touch fault costs microseconds, and one
// huge page replaces 512 of them. The advice is only advice: without huge
// pages the mapping faults in 4 KiB pages as any heap memory does.
#pragma once

#include <cstddef>

namespace orvanta {

// `bytes` of zeroed memory whose start is a multiple of `alignment` (a power
// of two, or 0 for the system page size); nullptr when the system refuses.
void* map_large(std::size_t bytes, std::size_t alignment = 0) noexcept;

// Returns a map_large() range of the same size to the system.
void unmap_large(void* memory, std::size_t bytes) noexcept;

// Gives the whole system pages inside `bytes` at `memory` (part of a
// map_large() range) back to the system while the range stays mapped: they
// read as zeros again, and cost memory again only once written.
void release_large_pages(void* memory, std::size_t bytes) noexcept;

}  // namespace orvanta
