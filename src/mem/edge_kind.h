// EdgeKind: the eight kinds of typed edge between atoms of one region. The
// code is the enumerator's value; the text stored in memory_edges.kind is the
// enumerator's name.
//
// Layer: mem.
#pragma once

#include <cstdint>

namespace orvanta::mem {

enum class EdgeKind : std::uint8_t {
  causes = 0,
  contradicts = 1,
  refines = 2,
  precedes = 3,
  supersedes = 4,
  derived_from = 5,
  depends_on = 6,
  similar_to = 7,
};

}  // namespace orvanta::mem
