/*
 * Groups points into cells by their full attribute tuple and answers conjunctive filters with
 * whole cells. The cells come either from Partition::build, which derives them from the columns,
 * or from palix_validate_partition, which checks ready-made ones. Both end by building the
 * value-to-cells index, which stores positions in the cell list, so the cells must not be
 * reordered afterwards. covering_cells reads that index and relies on its ascending lists.
 */
#include "ann/partition.h"

#include <fmt/core.h>

#include <algorithm>
#include <iterator>
#include <unordered_set>

#include "ann/filter.h"
#include "common/internal_error.h"

namespace orvanta::ann {

namespace {

// Order-sensitive hash of a tuple, seeded with its length. Containers compare the tuples
// themselves after hashing, so a collision costs time but cannot merge two cells.
struct TupleHash {
  std::size_t operator()(const std::vector<std::uint32_t>& t) const noexcept {
    std::uint64_t h = 0xCBF29CE484222325ULL ^ t.size();
    for (std::uint32_t v : t) {
      h ^= v;
      h *= 0x100000001B3ULL;
      // Multiplication carries changes upward only; the shift folds high bits back into the low
      // ones.
      h ^= h >> 29;
    }
    return static_cast<std::size_t>(h);
  }
};

// Visiting cells in ascending order leaves each list ascending without a sort, and a cell enters
// each position's map once. Every tuple must already hold k values, as tuple[j] is read unchecked.
std::vector<CellIndexMap> build_cell_index(const std::vector<PartitionCell>& cells,
                                           std::size_t k) {
  std::vector<CellIndexMap> index(k);
  for (std::size_t c = 0; c < cells.size(); ++c) {
    for (std::size_t j = 0; j < k; ++j) index[j][cells[c].tuple[j]].push_back(c);
  }
  return index;
}

// Both lists ascending: the common elements, ascending.
std::vector<std::size_t> intersect(const std::vector<std::size_t>& a,
                                     const std::vector<std::size_t>& b) {
  std::vector<std::size_t> out;
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

PalixError partition_format_error(std::string text) { return PalixError::invalid_format(std::move(text)); }

}  // namespace

std::vector<std::size_t> partition_split_order(const AttributeColumns& attributes) {
  std::vector<std::pair<std::size_t, std::size_t>> counted;  // (distinct count, position)
  for (std::size_t j = 0; j < attributes.size(); ++j) {
    std::unordered_set<std::uint32_t> seen(attributes[j].begin(), attributes[j].end());
    counted.emplace_back(seen.size(), j);
  }
  // Stability keeps tied columns in position order: distinct counts 3, 7, 3 give the order 1, 0,
  // 2.
  std::stable_sort(counted.begin(), counted.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::size_t> order;
  for (const auto& [count, j] : counted) order.push_back(j);
  return order;
}

Partition Partition::build(const AttributeColumns& attributes, std::size_t n) {
  const std::size_t k = attributes.size();
  for (const auto& column : attributes) {
    if (column.size() != n) unreachable("partition attribute column length differs from n");
  }
  std::unordered_map<std::vector<std::uint32_t>, std::vector<std::uint32_t>, TupleHash> groups;
  std::vector<std::uint32_t> tuple(k);
  // Ids are input positions, so lists ascend but may have gaps: a single column 5, 2, 5 gives cell
  // (2) with point 1 and cell (5) with points 0 and 2. With k = 0 the tuple stays empty and all
  // points share one group.
  for (std::size_t p = 0; p < n; ++p) {
    for (std::size_t j = 0; j < k; ++j) tuple[j] = attributes[j][p];
    auto it = groups.find(tuple);
    if (it == groups.end()) it = groups.emplace(tuple, std::vector<std::uint32_t>{}).first;
    it->second.push_back(static_cast<std::uint32_t>(p));
  }
  Partition partition;
  partition.attribute_count = k;
  partition.split_order = partition_split_order(attributes);
  partition.cells.reserve(groups.size());
  for (auto& [key, points] : groups) partition.cells.push_back({key, std::move(points)});
  // Tuples are distinct: the order is total, whatever the map handed out first.
  std::stable_sort(partition.cells.begin(), partition.cells.end(),
            [](const PartitionCell& a, const PartitionCell& b) { return a.tuple < b.tuple; });
  // Has to follow the sort, since the index records final cell positions.
  partition.cell_index = build_cell_index(partition.cells, k);
  return partition;
}

std::vector<std::size_t> Partition::covering_cells(
    std::span<const FilterCondition> conditions) const {
  // No condition means no restriction; returning here also guarantees that lists[0] exists below.
  if (conditions.empty()) {
    std::vector<std::size_t> all(cells.size());
    for (std::size_t c = 0; c < all.size(); ++c) all[c] = c;
    return all;
  }
  std::vector<std::vector<std::size_t>> lists;
  lists.reserve(conditions.size());
  for (const auto& condition : conditions) {
    if (condition.attribute >= cell_index.size()) {
      unreachable("filter attribute position beyond the partition's attribute count");
    }
    const CellIndexMap& map = cell_index[condition.attribute];
    std::vector<std::size_t> allowed;
    // Values within one condition are alternatives, so their cell lists are joined; a value that
    // no cell holds adds nothing.
    for (std::uint32_t v : condition.values) {
      const auto it = map.find(v);
      if (it != map.end()) allowed.insert(allowed.end(), it->second.begin(), it->second.end());
    }
    // Joined lists can be out of order: 1, 4 followed by 0, 2 must become 0, 1, 2, 4 for the
    // intersection to work. A cell has one value per position, so duplicates arise just when the
    // condition repeats a value.
    std::stable_sort(allowed.begin(), allowed.end());
    allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
    lists.push_back(std::move(allowed));
  }
  // Starting from the shortest list bounds every intermediate result by its size, and an empty
  // list ends the loop at once.
  std::stable_sort(lists.begin(), lists.end(),
                   [](const auto& a, const auto& b) { return a.size() < b.size(); });
  std::vector<std::size_t> result = std::move(lists[0]);
  for (std::size_t i = 1; i < lists.size() && !result.empty(); ++i) {
    result = intersect(result, lists[i]);
  }
  return result;
}

Result<Partition, PalixError> palix_validate_partition(std::vector<PartitionCell> cells,
                                                       std::vector<std::size_t> split_order,
                                                       std::size_t k, std::size_t n) {
  if (split_order.size() != k) {
    return std::unexpected(partition_format_error(fmt::format(
        "partition split-order length {} must equal attribute count {}", split_order.size(), k)));
  }
  std::vector<bool> used(k, false);
  for (std::size_t j : split_order) {
    // The range test must come first to keep used[j] in bounds. With exactly k entries, none
    // repeated, every position is present.
    if (j >= k || used[j]) {
      return std::unexpected(partition_format_error("partition split order must be a permutation of 0..k"));
    }
    used[j] = true;
  }
  if (n == 0 && !cells.empty()) {
    return std::unexpected(partition_format_error("an empty point set cannot contain partition cells"));
  }
  std::unordered_set<std::vector<std::uint32_t>, TupleHash> tuples;
  std::uint64_t expected = 0;
  for (std::size_t c = 0; c < cells.size(); ++c) {
    const PartitionCell& cell = cells[c];
    // Guards build_cell_index, which reads k values from each tuple.
    if (cell.tuple.size() != k) {
      return std::unexpected(partition_format_error(fmt::format(
          "partition cell {} has {} values; expected {}", c, cell.tuple.size(), k)));
    }
    // For k = 0 this also limits the partition to one cell, as a second empty tuple is a
    // duplicate.
    if (!tuples.insert(cell.tuple).second) {
      return std::unexpected(
          partition_format_error(fmt::format("partition cell {} duplicates a full attribute tuple", c)));
    }
    if (cell.points.empty()) {
      return std::unexpected(partition_format_error(fmt::format("partition cell {} is empty", c)));
    }
    // expected is both the number of ids accepted so far and the next id required, and it carries
    // over between cells. With n = 3, lists 0, 1 and 2 pass, while 0, 2 and 1 stop at "expected 1,
    // got 2".
    for (std::uint32_t id : cell.points) {
      if (expected >= n) {
        return std::unexpected(partition_format_error(
            fmt::format("partition cells contain more than the declared {} points", n)));
      }
      if (expected > 0xFFFFFFFFULL) {
        return std::unexpected(
            PalixError::overflow("partition point identifier exceeds the u32 identifier space"));
      }
      if (id != expected) {
        return std::unexpected(partition_format_error(fmt::format(
            "partition cells must cover contiguous point IDs; expected {}, got {}", expected, id)));
      }
      ++expected;
    }
  }
  // Too many ids were refused in the loop, so a difference here means too few.
  if (expected != n) {
    return std::unexpected(
        partition_format_error(fmt::format("partition cells cover {} points; expected {}", expected, n)));
  }
  Partition partition;
  // The index is built before the move, which would leave cells without its contents.
  partition.cell_index = build_cell_index(cells, k);
  partition.cells = std::move(cells);
  partition.split_order = std::move(split_order);
  partition.attribute_count = k;
  return partition;
}

}  // namespace orvanta::ann
