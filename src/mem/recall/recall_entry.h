// What Memory::profile returns: the recall hits and the edge subgraph they
// induce.
//
// Layer: mem.
#pragma once

#include <vector>

#include "mem/atoms/unsealed_atom.h"
#include "mem/edges/edges.h"

namespace orvanta::mem {

struct RecallProfile {
  std::vector<UnsealedAtom> atoms;  // the hits, in recall order
  std::vector<Edge> edges;          // between two hits, in (src, dst, kind name) order
  bool edges_truncated = false;     // more edges linked the hits than the limit or the
                                    // result budget allowed
};

}  // namespace orvanta::mem
