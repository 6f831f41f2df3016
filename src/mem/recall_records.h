// The recall request's parts that other records reuse: the fusion weights of
// a recall and the graph expansion of its ranked hits.
//
// Layer: mem.
#pragma once

#include <cstdint>
#include <vector>

#include "mem/edge_kind.h"

namespace orvanta::mem {

// Weights of the four fused relevance components. They need not sum to 1 and
// may be zero or negative; the recall driver refuses non-finite ones.
struct FusionWeights {
  float semantic = 0.45f;
  float keyword = 0.20f;
  float recency = 0.20f;
  float importance = 0.15f;
};

// Expansion of the ranked hits along typed edges.
struct GraphExpand {
  std::vector<EdgeKind> edge_kinds;  // kinds followed, in order; empty follows every kind
  std::uint64_t depth = 0;           // largest hop count; 0 means no expansion
  std::uint64_t max_nodes = 0;       // node budget of one expansion (the engine refuses > 100000)
};

}  // namespace orvanta::mem
