// EdgeKind: the kind of a typed edge between two atoms, one byte, stored in
// memory_edges.kind by name.
//
// Layer: mem.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/result.h"

namespace orvanta::mem {

class MemoryError;

enum class EdgeKind : std::uint8_t {
  Causes = 0,
  Contradicts = 1,
  Refines = 2,
  Precedes = 3,
  Supersedes = 4,
  DerivedFrom = 5,
  DependsOn = 6,
  SimilarTo = 7,
};

// "causes", "contradicts", "refines", "precedes", "supersedes",
// "derived_from", "depends_on" or "similar_to".
std::string_view edge_kind_name(EdgeKind kind) noexcept;

// The kind named exactly (case-sensitive) by one of the eight names;
// "unknown edge kind: {}" for any other text.
Result<EdgeKind, MemoryError> parse_edge_kind(std::string_view name);

}  // namespace orvanta::mem
