// The heap a row of values holds, as the allocator hands it out: what the
// memory bounds of recursive items and of spilling sorts charge.
//
// Layer: sql (rows). Estimates, not measurements: a header word and 16-byte
// granules per block, shared payloads counted in full.
#pragma once

#include <cstdint>

#include "sql/value/value.h"

namespace orvanta::sql {

// A heap block of `bytes`.
constexpr std::uint64_t heap_block(std::uint64_t bytes) { return (bytes + sizeof(void*) + 15) / 16 * 16; }

// The heap a value's payload holds beyond the value itself (an array's
// elements one level down).
std::uint64_t payload_bytes(const Value& v);

// The bytes a kept row holds: its slot in a row list (which grows by
// doubling, so up to two slots), its block of values and their payloads.
std::uint64_t row_bytes(const Row& row);

}  // namespace orvanta::sql
