// GraphBuilder (layer ann): the graph of a build while it grows, one
// unordered neighbour list per point (duplicates tolerated), frozen into the
// CSR NeighborGraph once at the end, or copied into one mid-build.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ann/neighbor_graph.h"
#include "ann/palix_error.h"
#include "common/result.h"

namespace orvanta::ann {

struct LocalGraphEdges;

class GraphBuilder {
 public:
  static Result<GraphBuilder, PalixError> create(std::size_t n);

  std::size_t size() const noexcept { return rows_.size(); }
  const std::vector<std::uint32_t>& row(std::size_t i) const { return rows_[i]; }

  // Appends `to` to the row of `from`; both must be below the row count.
  Result<void, PalixError> add_edge(std::size_t from, std::size_t to);

  // Room for `more` entries in the row (a row beyond the builder's is left
  // to add_edge to report).
  void reserve_row(std::size_t row, std::size_t more);

  // CSR copy of the current rows; the builder is left untouched.
  Result<NeighborGraph, PalixError> snapshot() const;
  // Consumes the builder (its rows are released row by row).
  static Result<NeighborGraph, PalixError> into_csr(GraphBuilder builder);

  // For tests of the conversion limits: rows given directly.
  static GraphBuilder from_rows(std::vector<std::vector<std::uint32_t>> rows);

 private:
  std::vector<std::vector<std::uint32_t>> rows_;
};

// Appends the cells' local edges to the builder, giving each slot back as
// it goes.
Result<void, PalixError> add_local_edges(std::vector<LocalGraphEdges> slots,
                                         GraphBuilder& builder);

// The graph of n points whose only edges are the cells' local edges (slots
// in cell order over consecutive id ranges, as the build lays them out): the
// CSR graph into_csr would make of a builder holding them, made without the
// builder's per-point lists. A single cell's lists become the graph's own.
Result<NeighborGraph, PalixError> local_graphs_csr(std::vector<LocalGraphEdges> slots,
                                                  std::size_t n);

}  // namespace orvanta::ann
