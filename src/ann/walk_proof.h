// The answer of one cell's graph walk without the walk, when it can be
// proved (layer ann, internal to the searches).
//
// The per-cell walk keeps a list of the cell's lc smallest keys it has
// scored and hands on the `beam` smallest of them (lc >= beam). When every
// key of the cell is known, two sets of points are sure to be expanded by
// the walk as soon as it scores them:
//   - T, the beam smallest keys of the cell, when the (beam + 1)-th key is
//     larger: a full list of lc >= beam pairs can neither refuse nor evict
//     one of them (that needs lc keys not above it), so each is queued and
//     popped before any key beyond the list's largest ends the walk;
//   - every key below the lc-th smallest of the cell, by the same count.
// The medoid is always expanded. So the points reached from the medoid
// through such points, and their neighbours, are scored by the walk whatever
// order it takes; when they include all of T, the walk's hand-on is T itself
// (its beam smallest keys can then only be T's, and no key ties across T's
// edge). The proof reads each sure point's neighbour list once, in an order
// free of the walk's heaps, so the lists can be fetched far ahead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "ann/search_heaps.h"

namespace orvanta::ann {

struct NeighborGraph;

namespace detail {

// Scratch space of the proof; the caller zeroes it after a search (it holds
// keys derived from the query).
struct ProofBuffers {
  std::vector<std::uint32_t> counts;  // keys per bucket of their upper bits
  std::vector<std::uint32_t> order;   // the keys of one bucket, for selection
  std::vector<std::uint64_t> scored;  // two bits per point of the cell
  std::vector<std::uint64_t> in_cut;  // one bit per point of T
  std::vector<std::uint32_t> near;    // points of T to expand, in order
  std::vector<std::uint32_t> far;     // other sure points to expand
  // Whether rows may be filtered sixteen entries at a time when the
  // processor can (tests turn it off to check the plain loop).
  bool wide = true;
};

// `keys[i]` is the key of point first + i of the cell [first, first +
// keys.size()); `medoid` lies in it; lc >= beam is the walk's list length.
// Appends T's (key, id) pairs to `out` in id order and returns true when the
// walk from the medoid provably scores all of T; otherwise leaves `out` as it
// was and returns false (keys tied at T's edge, a cell of at most beam
// points, or a point of T the sure points do not reach). `edge` is set to
// T's largest key when no key ties across T's edge (the walk itself can
// then stop as soon as it has scored all of T), else emptied. `on_edge`, when
// given, is called with that key as soon as it is known, before the proof's
// traversal (so that work on T can start beside it).
bool proven_cell_nearest(const NeighborGraph& graph, std::uint32_t first,
                         std::span<const std::uint32_t> keys, std::uint32_t medoid,
                         std::size_t beam, std::size_t lc, ProofBuffers& buffers,
                         std::vector<PackedKeyId>& out, std::optional<std::uint32_t>& edge,
                         const std::function<void(std::uint32_t)>& on_edge = {});

}  // namespace detail
}  // namespace orvanta::ann
