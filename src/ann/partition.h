// Partition cells of a palix index (layer ann): one cell per distinct attribute
// tuple, so that a conjunctive filter names whole cells instead of testing
// points.
//
// Invariants (built that way, checked on decode): every tuple has k values and
// no two cells share one; no cell is empty; the cells' point lists concatenated
// in cell order are 0, 1, ..., n-1, so a cell is a contiguous id range; n = 0
// has no cell; k = 0 with n > 0 has one cell with the empty tuple.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "ann/palix_error.h"
#include "ann/point_store.h"
#include "common/result.h"

namespace orvanta::ann {

struct FilterCondition;

struct PartitionCell {
  std::vector<std::uint32_t> tuple;   // k attribute values, position order
  std::vector<std::uint32_t> points;  // ascending point ids

  bool operator==(const PartitionCell&) const = default;
};

// For one attribute position: value -> ascending cell indexes holding it.
using CellIndexMap = std::unordered_map<std::uint32_t, std::vector<std::size_t>>;

struct Partition {
  std::vector<PartitionCell> cells;     // sorted by tuple, lexicographically
  std::vector<std::size_t> split_order;  // positions by distinct count, most first
  std::vector<CellIndexMap> cell_index;  // one map per position, never persisted
  std::size_t attribute_count = 0;       // k

  // Groups points 0..n-1 by tuple (point lists in input order); n is the length
  // of every column (and is given for k = 0).
  static Partition build(const AttributeColumns& attributes, std::size_t n);

  // Strictly ascending indexes of the cells satisfying every condition. Each
  // condition's position must be below k (the caller's check).
  std::vector<std::size_t> covering_cells(std::span<const FilterCondition> conditions) const;
};

// Attribute positions ordered by distinct-value count, largest first; equal
// counts keep ascending position order.
std::vector<std::size_t> partition_split_order(const AttributeColumns& attributes);

// Decode-time validation; rebuilds the cell index on success.
Result<Partition, PalixError> palix_validate_partition(std::vector<PartitionCell> cells,
                                                       std::vector<std::size_t> split_order,
                                                       std::size_t k, std::size_t n);

}  // namespace orvanta::ann
