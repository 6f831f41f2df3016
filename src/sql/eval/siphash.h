// SipHash-1-3 (one compression round, three finalisation rounds) of a byte
// string under a 128-bit key, as two 64-bit halves.
//
// Layer: sql/eval. Used to seed the per-thread RANDOM() state.
#pragma once

#include <cstdint>
#include <span>

namespace orvanta::sql::eval {

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> data) noexcept;

}  // namespace orvanta::sql::eval
