// Searches of a PalixIndex (layer ann): the exact scan, the compressed scan
// and the filtered graph search. Every routine returns at most k (point id,
// exact distance) pairs ascending by distance under the IEEE total order, ties
// by ascending id. Routines only read the index.
//
// Preconditions (the caller's): query length equals the index dimension; the
// cell list is ascending and valid.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "ann/palix_error.h"
#include "common/result.h"

namespace orvanta::ann {

struct PalixIndex;
struct FilterCondition;

enum class SearchPath : std::uint8_t {
  ExactFallback = 1,   // the compressed scan ran the exact scan
  Compressed = 2,
  PerCellGraph = 3,
  CrossCellGraph = 4,
};

struct SearchHit {
  std::uint32_t id;
  float distance;
  bool operator==(const SearchHit& o) const noexcept {
    return id == o.id && __builtin_bit_cast(std::uint32_t, distance) ==
                             __builtin_bit_cast(std::uint32_t, o.distance);
  }
};

// A query with its norm (used by the cosine metric only).
struct QueryView {
  std::span<const float> values;
  double norm = 0.0;
};
QueryView make_query_view(std::span<const float> query);

float exact_distance(const PalixIndex& index, const QueryView& q, std::uint32_t point);
std::uint32_t compressed_key(const PalixIndex& index, const QueryView& q, std::uint32_t point);

// The squared L2 distance of a query to an SQ8 reconstruction, with the
// kernel this process uses (exposed so that tests can compare both).
float sq8_l2_squared(std::span<const float> q, std::span<const std::uint8_t> codes,
                     std::span<const float> mins, std::span<const float> scales);
// sq8_l2_squared of one query to every code row (each of the query's
// length), bit for bit, into out (as long as rows); several rows are computed
// at once.
void sq8_l2_squared_rows(std::span<const float> q, std::span<const std::uint8_t* const> rows,
                         std::span<const float> mins, std::span<const float> scales,
                         std::span<float> out);
float sq8_l2_squared_narrow(std::span<const float> q, std::span<const std::uint8_t> codes,
                            std::span<const float> mins, std::span<const float> scales);

std::vector<SearchHit> palix_search_exact(const PalixIndex& index, std::span<const float> query,
                                          std::span<const std::size_t> cells, std::size_t k);

Result<std::pair<std::vector<SearchHit>, SearchPath>, PalixError> palix_search_compressed(
    const PalixIndex& index, std::span<const float> query, std::span<const std::size_t> cells,
    std::size_t matching, std::size_t k, std::size_t beam);

std::pair<std::vector<SearchHit>, SearchPath> palix_search_graph(
    const PalixIndex& index, std::span<const float> query, std::span<const std::size_t> cells,
    std::size_t k, std::size_t beam);
// The per-cell graph walk alone. palix_search_graph scores the cells in one
// pass instead when the walk's list covers each cell whole and no keys tie
// across the beam's edge; both give the same hits.
std::pair<std::vector<SearchHit>, SearchPath> palix_search_per_cell_walk(
    const PalixIndex& index, std::span<const float> query, std::span<const std::size_t> cells,
    std::size_t k, std::size_t beam);

// The top-level search: checks the query and the conditions, resolves them to
// covering cells, picks the exact scan (selectivity below the thresholds, or
// the inner metric), the compressed scan or the graph search, and falls back
// to the exact scan when a graph-band routine finds fewer than
// min(k, matching) points. Cosine queries are normalised first.
Result<std::vector<SearchHit>, PalixError> palix_search(
    const PalixIndex& index, std::span<const float> query,
    std::span<const FilterCondition> conditions, std::size_t k, std::size_t ef);

}  // namespace orvanta::ann
