/*
 * Collects a graph's edges as growing per-point neighbour lists and freezes them into CSR form,
 * where row i occupies neighbors[offsets[i]] up to neighbors[offsets[i + 1]]. Edges enter one at a
 * time or from the cells' slots, and both the mid-build copy and the final conversion run through
 * one template, which sorts, removes duplicates and checks ranges. A separate path assembles the
 * CSR straight from the cells' lists when no other edges are wanted; it relies on their order
 * instead of sorting. Node ids and offsets are u32, so counts are checked before narrowing.
 */
#include "ann/graph_builder.h"

#include <fmt/core.h>

#include <algorithm>

#include "ann/fallible_alloc.h"
#include "ann/local_graph.h"
#include "common/internal_error.h"

namespace orvanta::ann {

namespace {

// Node counts must stay below this bound, while an edge total may reach 4294967295, the largest
// value a u32 offset holds.
constexpr std::uint64_t kU32Space = 1ULL << 32;

// With Take, each row is moved out of the builder and freed at the end of its iteration, so the
// lists shrink as the conversion proceeds. Without it, rows are copied, which lets snapshot run on
// a const builder.
template <bool Take, class Rows>
Result<NeighborGraph, PalixError> convert(Rows& rows) {
  const std::size_t n = rows.size();
  if (static_cast<std::uint64_t>(n) >= kU32Space) {
    return std::unexpected(PalixError::overflow("graph node count exceeds the u32 identifier space"));
  }
  NeighborGraph g;
  if (auto why = try_allocate([&] { g.offsets.reserve(n + 1); }); !why.empty()) {
    return std::unexpected(PalixError::overflow(fmt::format("cannot allocate graph offsets: {}", why)));
  }
  g.offsets.push_back(0);
  // Room for every row as it stands, so the list does not grow past its
  // final length (rows lose only duplicates on the way).
  std::size_t stored = 0;
  // The sizes have to be summed before the main loop, because Take empties the rows as it goes.
  for (const auto& row : rows) stored += row.size();
  if (auto why = try_allocate([&] { g.neighbors.reserve(stored); }); !why.empty()) {
    return std::unexpected(PalixError::overflow(fmt::format("cannot allocate graph neighbors: {}", why)));
  }
  std::uint64_t total = 0;
  std::size_t converted = 0;
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<std::uint32_t> row;
    if constexpr (Take) {
      row = std::move(rows[i]);
    } else {
      if (auto why = try_allocate([&] { row.reserve(rows[i].size()); }); !why.empty()) {
        return std::unexpected(
            PalixError::overflow(fmt::format("cannot allocate graph snapshot row: {}", why)));
      }
      // The assignment fits the capacity just reserved, so an allocation failure surfaces above as
      // an error result.
      row.assign(rows[i].begin(), rows[i].end());
    }
    // Sorting comes first because unique drops only adjacent repeats: {3, 1, 3} becomes {1, 3, 3},
    // then {1, 3}.
    std::sort(row.begin(), row.end());
    row.erase(std::unique(row.begin(), row.end()), row.end());
    // In a sorted row only the last entry needs the range check. The smallest offender is
    // reported: for {1, 7, 9} and 5 nodes, that is 7.
    if (!row.empty() && row.back() >= n) {
      const auto bad = *std::lower_bound(row.begin(), row.end(), static_cast<std::uint64_t>(n),
                                         [](std::uint32_t a, std::uint64_t b) { return a < b; });
      return std::unexpected(PalixError::invalid_input(
          fmt::format("graph node {} has out-of-range neighbor {} for {} nodes", i, bad, n)));
    }
    const std::size_t needed = g.neighbors.size() + row.size();
    if (needed > g.neighbors.capacity()) {
      const std::size_t grown =
          std::max<std::size_t>({g.neighbors.capacity() * 2, needed, std::size_t{4}});
      if (auto why = try_allocate([&] { g.neighbors.reserve(grown); }); !why.empty()) {
        return std::unexpected(
            PalixError::overflow(fmt::format("cannot allocate graph neighbors: {}", why)));
      }
    }
    g.neighbors.insert(g.neighbors.end(), row.begin(), row.end());
    total += row.size();
    // The sum is kept in 64 bits and tested before the cast, so an offset cannot wrap.
    if (total > kU32Space - 1) {
      return std::unexpected(
          PalixError::overflow("graph edge count exceeds the u32 CSR offset space"));
    }
    g.offsets.push_back(static_cast<std::uint32_t>(total));
    ++converted;
  }
  if (converted != n) {
    return std::unexpected(PalixError::invalid_format(
        fmt::format("graph builder produced {} rows; expected {}", converted, n)));
  }
  g.len = n;
  return g;
}

}  // namespace

// The bound on n is what lets add_edge narrow any accepted id to u32 without loss.
Result<GraphBuilder, PalixError> GraphBuilder::create(std::size_t n) {
  if (static_cast<std::uint64_t>(n) >= kU32Space) {
    return std::unexpected(PalixError::overflow("graph node count exceeds the u32 identifier space"));
  }
  GraphBuilder b;
  if (auto why = try_allocate([&] { b.rows_.resize(n); }); !why.empty()) {
    return std::unexpected(PalixError::overflow(fmt::format("cannot allocate graph builder: {}", why)));
  }
  return b;
}

// Nothing is checked here; the row count and the neighbour ids are validated on conversion.
GraphBuilder GraphBuilder::from_rows(std::vector<std::vector<std::uint32_t>> rows) {
  GraphBuilder b;
  b.rows_ = std::move(rows);
  return b;
}

// Both ids are checked before the append, so a rejected edge leaves the row unchanged. Repeats and
// edges from a node to itself are accepted; conversion removes only the repeats.
Result<void, PalixError> GraphBuilder::add_edge(std::size_t from, std::size_t to) {
  const std::size_t n = rows_.size();
  for (const std::size_t id : {from, to}) {
    if (id >= n) {
      return std::unexpected(PalixError::invalid_input(
          fmt::format("graph node {} is outside the builder's {}-node range", id, n)));
    }
  }
  rows_[from].push_back(static_cast<std::uint32_t>(to));
  return {};
}

void GraphBuilder::reserve_row(std::size_t row, std::size_t more) {
  if (row < rows_.size()) rows_[row].reserve(rows_[row].size() + more);
}

Result<NeighborGraph, PalixError> GraphBuilder::snapshot() const {
  return convert<false>(rows_);
}

// The builder is taken by value, so a caller must move it in to avoid copying all its rows.
Result<NeighborGraph, PalixError> GraphBuilder::into_csr(GraphBuilder builder) {
  return convert<true>(builder.rows_);
}

Result<void, PalixError> add_local_edges(std::vector<LocalGraphEdges> slots,
                                         GraphBuilder& builder) {
  for (auto& slot : slots) {
    for (std::size_t i = 0; i < slot.sources.size(); ++i) {
      const auto row = slot.row(i);
      // A row gets its local edges' room at once (grown edge by edge, it
      // would hold up to twice its length).
      builder.reserve_row(slot.sources[i], row.size());
      for (const std::uint32_t to : row) ORV_CHECK(builder.add_edge(slot.sources[i], to));
    }
    slot = {};
  }
  return {};
}

// A single slot covering every point is moved into the result; otherwise the slots are
// concatenated in order, with empty rows filled in for points that have no source.
Result<NeighborGraph, PalixError> local_graphs_csr(std::vector<LocalGraphEdges> slots,
                                                  std::size_t n) {
  if (static_cast<std::uint64_t>(n) >= kU32Space) {
    return std::unexpected(PalixError::overflow("graph node count exceeds the u32 identifier space"));
  }
  // Rows come ascending and unique from the cell builder; a row that is not
  // is a broken invariant, not input.
  const auto check_row = [n](std::span<const std::uint32_t> row) {
    for (std::size_t i = 1; i < row.size(); ++i) {
      if (row[i] <= row[i - 1]) unreachable("local graph row not ascending and unique");
    }
    // The strict ascent checked above makes the last entry the largest, so this one test covers
    // the row.
    if (!row.empty() && row.back() >= n) unreachable("local graph edge outside the graph");
  };
  NeighborGraph g;
  g.len = n;
  // The slot's offsets can serve as the graph's only if source i is point i for all n points, with
  // n + 1 offsets.
  const auto every_point = [n](const LocalGraphEdges& s) {
    if (s.sources.size() != n || s.offsets.size() != n + 1) return false;
    for (std::size_t i = 0; i < n; ++i) {
      if (s.sources[i] != i) return false;
    }
    return true;
  };
  if (slots.size() == 1 && every_point(slots[0])) {
    LocalGraphEdges& only = slots[0];
    // The rows must be checked before the moves below empty the slot.
    for (std::size_t i = 0; i < n; ++i) check_row(only.row(i));
    g.offsets = std::move(only.offsets);
    g.neighbors = std::move(only.targets);
    return g;
  }
  std::size_t total = 0;
  for (const auto& slot : slots) total += slot.targets.size();
  // Bounding the total up front covers the offset casts below.
  if (static_cast<std::uint64_t>(total) > kU32Space - 1) {
    return std::unexpected(PalixError::overflow("graph edge count exceeds the u32 CSR offset space"));
  }
  if (auto why = try_allocate([&] {
        g.offsets.reserve(n + 1);
        g.neighbors.reserve(total);
      });
      !why.empty()) {
    return std::unexpected(PalixError::overflow(fmt::format("cannot allocate graph: {}", why)));
  }
  g.offsets.push_back(0);
  for (auto& slot : slots) {
    for (std::size_t i = 0; i < slot.sources.size(); ++i) {
      const std::uint32_t from = slot.sources[i];
      // offsets.size() - 1 is the number of rows already closed, so a smaller source is repeated
      // or out of order. With offsets {0, 2} and next source 3, the resize gives {0, 2, 2, 2},
      // leaving rows 1 and 2 empty; three targets then append 5.
      if (from < g.offsets.size() - 1 || from >= n) unreachable("local graph sources out of order");
      // Points without local edges (cells of one point) have empty rows.
      g.offsets.resize(from + 1, static_cast<std::uint32_t>(g.neighbors.size()));
      const auto row = slot.row(i);
      check_row(row);
      g.neighbors.insert(g.neighbors.end(), row.begin(), row.end());
      g.offsets.push_back(static_cast<std::uint32_t>(g.neighbors.size()));
    }
    slot = {};
  }
  // Closes the rows after the last source as empty: for n = 6, {0, 2, 2, 2, 5} becomes {0, 2, 2,
  // 2, 5, 5, 5}. With no sources at all, every offset is 0.
  g.offsets.resize(n + 1, static_cast<std::uint32_t>(g.neighbors.size()));
  return g;
}

}  // namespace orvanta::ann
