// XXH64, the non-cryptographic 64-bit hash of the storage formats: the page
// body checksum and the commit-slot checksum (seed 0) and the named-table name
// hash (seed 0x7461626C) all go through this one function, so a single test
// pins it to the reference outputs.
//
// Layer: page. Calls libxxhash (in xxh64.cpp).
#pragma once

#include <cstdint>
#include <span>

namespace orvanta {

std::uint64_t xxh64(std::span<const std::uint8_t> bytes, std::uint64_t seed) noexcept;

}  // namespace orvanta
