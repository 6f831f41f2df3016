// Atom ids are unsigned in the belief graph and signed in the memory engine.
// Engine ids are positive, so an id past the signed range names no atom: it
// reads as a negative id there, which no live atom has.
//
// Layer: ai.
#pragma once

#include <cstdint>

namespace orvanta::ai {

inline std::int64_t engine_id(std::uint64_t id) noexcept { return static_cast<std::int64_t>(id); }
inline std::uint64_t graph_id(std::int64_t id) noexcept { return static_cast<std::uint64_t>(id); }

}  // namespace orvanta::ai
