/*
 * Turns a point store into a finished index. Points are first renumbered so that each cell is a
 * contiguous id range; everything built afterwards uses the new ids, and original_ids maps them
 * back. Local graphs, medoids and codes follow, and then the graph is either merged in a builder
 * with cross-cell, overlay and medoid-chain edges or laid out from the local edges alone. The
 * order matters, as the cross-cell step reads the medoids, the SQ8 codes and a snapshot of the
 * local edges. A stop request is polled between the costly stages and becomes a cancelled error.
 */
#include <fmt/core.h>

#include <algorithm>
#include <span>

#include "ann/distance.h"
#include "ann/global_graph.h"
#include "ann/graph_builder.h"
#include "ann/local_graph.h"
#include "ann/medoids.h"
#include "ann/palix_index.h"
#include "common/internal_error.h"

namespace orvanta::ann {

namespace {

// Comparing with the first entry is enough: a column with two different values must hold one that
// differs from it. No columns, or fewer than two points, gives false.
bool attributes_vary(const PointStore& store) {
  if (store.len < 2) return false;
  for (const auto& column : store.attributes) {
    for (const std::uint32_t v : column) {
      if (v != column[0]) return true;
    }
  }
  return false;
}

Result<void, PalixError> check_covering_strength(const PointStore& store,
                                                 const PalixBuildParams& params, bool vary) {
  const std::size_t n = store.len;
  if (params.m_greedy == 0 || params.metric == kMetricInner || !vary ||
      params.scan_only_max_points >= n || !(params.sigma_high > params.sigma_low)) {
    return {};
  }
  // Called for its error alone; the count itself is dropped. The conditions above skip it, for
  // example, when scan_only_max_points is 5000 and the store has 3000 points.
  ORV_CHECK(covering_subset_count(store.attributes.size(), params.coverage_subset_size));
  return {};
}

// The SQ8 and binary codes of the index's points (placeholders where the
// metric or the parameters use none).
Result<void, PalixError> encode_codes(PalixIndex& index, const PalixBuildParams& params,
                                      bool scan_only) {
  const std::size_t dim = index.store.dim;
  // A graph build needs SQ8 codes even without a prefilter, because the cross-cell step reads
  // them; a scan-only index needs them only with a nonzero prefilter factor.
  if (params.metric != kMetricInner && (params.binary_prefilter_factor != 0 || !scan_only)) {
    index.sq8 = sq8_train_encode(index.store);
  } else {
    index.sq8 = ORV_TRY(sq8_placeholder(dim));
  }
  if (params.metric != kMetricInner && params.binary_prefilter_factor != 0) {
    index.binary = ORV_TRY(binary_encode(index.store.vectors, dim));
  } else {
    if (dim == 0) {
      return std::unexpected(
          PalixError::invalid_input("binary-code dimension must be greater than zero"));
    }
    index.binary = ORV_TRY(binary_metadata(dim));
  }
  return {};
}

// Row k of `rows` becomes the row `from[k]` held, in place: each cycle of
// the permutation is walked with one row kept aside (wiped on release).
void permute_rows(WipingVector<float>& rows, std::size_t dim, std::span<const std::uint32_t> from) {
  // For from = 2, 0, 1 and rows A, B, C: A is set aside, row 0 takes C, row 2 takes B, and row 1
  // takes A back, giving C, A, B. `from` must be a true permutation, since with a repeated entry
  // the inner walk might never return to its start.
  const std::size_t n = from.size();
  std::vector<bool> placed(n, false);
  WipingVector<float> aside(dim);
  const auto row = [&](std::size_t i) { return rows.begin() + static_cast<std::ptrdiff_t>(i * dim); };
  for (std::size_t start = 0; start < n; ++start) {
    if (placed[start]) continue;
    placed[start] = true;
    if (from[start] == start) continue;
    std::copy_n(row(start), dim, aside.begin());
    std::size_t at = start;
    while (from[at] != start) {
      std::copy_n(row(from[at]), dim, row(at));
      at = from[at];
      placed[at] = true;
    }
    std::copy_n(aside.begin(), dim, row(at));
  }
}

}  // namespace

bool palix_scan_only(const PalixBuildParams& params, std::size_t n) noexcept {
  // A limit of 0 turns the size rule off. With a limit of 1000, 1000 points are scanned and 1001
  // get a graph, unless the metric is inner product.
  return params.metric == kMetricInner ||
         (params.scan_only_max_points != 0 && n <= params.scan_only_max_points);
}

Result<PalixIndex, PalixError> palix_build(PointStore input, const PalixBuildParams& params,
                                           const BuildStop* stop) {
  const bool vary = attributes_vary(input);
  const std::size_t n = input.len;
  if (n == 0) {
    return std::unexpected(PalixError::invalid_input("cannot build index from empty point store"));
  }
  ORV_CHECK(palix_validate_params(params));
  ORV_CHECK(check_covering_strength(input, params, vary));
  if (stop_requested(stop)) return std::unexpected(PalixError::cancelled());
  // Done before anything reads the vectors, so the centroids, codes and graph distances all see
  // the normalized rows.
  if (params.metric == kMetricCosine) normalize_rows(input.vectors, input.dim);

  // Partition, then renumber so that every cell is a contiguous id range.
  Partition partition = Partition::build(input.attributes, n);
  std::vector<std::uint32_t> original_ids;
  original_ids.reserve(n);
  for (const auto& cell : partition.cells) {
    original_ids.insert(original_ids.end(), cell.points.begin(), cell.points.end());
  }
  if (original_ids.size() != n) unreachable("partition cells do not cover the points");
  std::vector<std::uint32_t> new_id(n);
  // The inverse of original_ids. Cells {0, 2} and {1} give original_ids 0, 2, 1, so old point 2
  // becomes 1 and old point 1 becomes 2.
  for (std::size_t k = 0; k < n; ++k) new_id[original_ids[k]] = static_cast<std::uint32_t>(k);
  const std::size_t dim = input.dim;
  // Point k takes the place of original point original_ids[k], moved within
  // the input's own buffers, so that the vectors are never held twice.
  bool renumbered = false;
  // Ends at the first point that moves; if none does, vectors and columns stay untouched.
  for (std::size_t k = 0; k < n && !renumbered; ++k) renumbered = original_ids[k] != k;
  if (renumbered) {
    permute_rows(input.vectors, dim, original_ids);
    // Columns must follow the same permutation as the vectors, or points would carry other points'
    // attributes. Only one column is copied at a time.
    for (auto& column : input.attributes) {
      std::vector<std::uint32_t> moved(n);
      for (std::size_t k = 0; k < n; ++k) moved[k] = column[original_ids[k]];
      column = std::move(moved);
    }
  }
  WipingVector<float> vectors = std::move(input.vectors);
  AttributeColumns columns = std::move(input.attributes);
  for (auto& cell : partition.cells) {
    // In the example above the cells become {0, 1} and {2}, the contiguous ranges that
    // palix_validate_local_graph demands.
    for (auto& p : cell.points) p = new_id[p];
  }
  new_id = {};

  PalixIndex index;
  index.store = ORV_TRY(palix_validate_vectors(std::move(vectors), dim, std::move(columns)));
  index.norms = ORV_TRY(exact_cosine_norms(index.store, params.metric));

  const bool scan_only = palix_scan_only(params, n);
  index.point_cell.resize(n);
  for (std::size_t c = 0; c < partition.cells.size(); ++c) {
    for (const std::uint32_t p : partition.cells[c].points) {
      index.point_cell[p] = static_cast<std::uint32_t>(c);
    }
  }

  const auto stopped = [stop] { return stop_requested(stop); };
  std::vector<LocalGraphEdges> local;
  if (scan_only) {
    index.medoids = scan_only_medoids(partition.cells);
  } else {
    if (stopped()) return std::unexpected(PalixError::cancelled());
    local = build_cell_local_graph(params, index.store, partition.cells, stop);
    // The local build has no error result, so a stop shows only here; its edges must not be used
    // after one.
    if (stopped()) return std::unexpected(PalixError::cancelled());
    index.medoids = cell_medoids(index.store, partition.cells, params.metric);
  }
  // The codes are made once the local graphs are built, so that their memory
  // and the cell builders' are not held at once (the cross-cell edges read
  // the SQ8 codes).
  ORV_CHECK(encode_codes(index, params, scan_only));
  const bool global = has_global_traversal(params, n, partition.cells.size());
  if (global) {
    GraphBuilder builder = ORV_TRY(GraphBuilder::create(n));
    ORV_CHECK(add_local_edges(std::move(local), builder));
    {
      // Taken before any cross-cell edge is added, so it holds local edges only. The enclosing
      // block frees it before the later steps add theirs.
      const NeighborGraph snapshot = ORV_TRY(builder.snapshot());
      const CrossCellInputs inputs{index.store, partition,    index.medoids, index.point_cell,
                                   index.sq8,   snapshot,     params,        stop};
      ORV_CHECK(add_cross_cell_edges(inputs, builder));
    }
    // Catches a stop set during the cross-cell step before more edges are added to its result.
    if (stopped()) return std::unexpected(PalixError::cancelled());
    add_random_overlay(n, params.m_random, params.seed, builder);
    ORV_CHECK(link_medoid_chain(index.medoids, builder));
    index.graph = ORV_TRY(GraphBuilder::into_csr(std::move(builder)));
  } else {
    // Local edges alone: laid straight into the graph, without a builder.
    index.graph = ORV_TRY(local_graphs_csr(std::move(local), n));
  }
  // Without global traversal the 0 is a filler, not a computed medoid, and the value alone does
  // not tell it from point 0.
  index.global_medoid = global ? compute_global_medoid(index.store, params.metric) : 0;
  // Moved only now, because the steps above still read the cells.
  index.partition = std::move(partition);
  index.original_ids = std::move(original_ids);
  index.params = params;
  return index;
}

}  // namespace orvanta::ann
