/*
 * Builds, searches and reassembles a vector index over the PALIX routines. Both build() overloads
 * bring rows into ascending row-id order for build_sorted(), which runs the PALIX build and fills
 * the table from internal point number to row id that searches use to translate hits. A stored
 * segment returns through assemble(), which checks its parts against the vectors and each other
 * before moving them into an index; assemble_with_vectors() first checks the vector count and
 * normalises for cosine. Both paths take their settings from ann_build_params().
 */
#include "vector/ann_index.h"

#include <fmt/core.h>

#include <algorithm>
#include <cmath>

#include "ann/binary_codes.h"
#include "ann/distance.h"
#include "ann/build_params.h"
#include "ann/filter.h"
#include "ann/search.h"
#include "common/internal_error.h"
#include "common/stable_sort.h"
#include "vector/segment.h"

namespace orvanta::vector {

using ann::PalixError;

namespace {

constexpr float kSigma = 0.001f;
constexpr float kBeta = 0.2f;

PalixError format_error(std::string text) { return PalixError::invalid_format(std::move(text)); }

bool same_floats(std::span<const float> a, std::span<const float> b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!(a[i] == b[i])) return false;
  }
  return true;
}

}  // namespace

std::string AnnBuildError::display() const {
  switch (kind) {
    case Kind::Palix: return fmt::format("PALIX rejected the index: {}", palix.display());
    case Kind::Empty: return "ANN build requires at least one row";
    case Kind::DimMismatch:
      return fmt::format("ANN build vector dim mismatch: expected {}, got {} for row_id {}",
                         expected, got, row_id);
    case Kind::ArityMismatch:
      return fmt::format("ANN build attribute arity mismatch: expected {}, got {} for row_id {}",
                         expected, got, row_id);
    case Kind::DuplicateRowId:
      return fmt::format("ANN build contains duplicate row_id {}", row_id);
  }
  return {};
}

// assemble() calls this with the stored metric instead of reading settings from the segment. A
// change here therefore also applies to segments already written; one that alters the scan-only
// choice makes assemble() expect a different number of SQ8 codes and refuse them.
ann::PalixBuildParams ann_build_params(std::uint8_t metric) {
  ann::PalixBuildParams p;
  p.m_local = 48;
  p.m_greedy = 12;
  p.m_random = 4;
  p.coverage_subset_size = 2;
  p.beam_width = 128;
  p.cross_cell_exact_ranking_limit = 4096;
  p.binary_prefilter_factor = 0;
  p.scan_only_max_points = 20000;
  p.partial_filter_scan_max = 500000;
  p.graph_expansion = 3;
  p.seed = ann::kDefaultSeed;
  p.alpha = 1.0f;
  p.vamana_alpha = 1.0f;
  p.sigma_high = kSigma;
  p.sigma_low = kSigma;
  p.epsilon = 3.0f;
  p.beta = kBeta;
  p.metric = metric;
  return p;
}

AnnPointDistance::AnnPointDistance(AnnMetric metric, std::span<const float> query)
    : metric_(metric), query_(query) {
  // Only cosine needs a prepared query: a normalised copy and the norm measured after normalising.
  // The other metrics read query_ as given.
  if (metric_ != AnnMetric::Cosine) return;
  normalized_.assign(query.begin(), query.end());
  normalize_vector(normalized_);
  query_norm_ = std::sqrt(ann::palix_dot(normalized_, normalized_));
}

// L2 gives the plain distance, not its square: query (0, 0) and row (3, 4) give sqrt(25) = 5, the
// scale AnnIndex::search() uses. Cosine copies the row because normalising writes in place; each
// such call overwrites scratch_, so one object cannot serve two threads at once.
std::optional<float> AnnPointDistance::operator()(std::span<const float> row) {
  switch (metric_) {
    case AnnMetric::L2:
      return std::sqrt(ann::palix_l2_squared(query_, row));
    case AnnMetric::Inner:
      return ann::inner_product_distance(query_, row);
    case AnnMetric::Cosine:
      break;
  }
  scratch_.assign(row.begin(), row.end());
  const double row_norm = prepare_point(scratch_);
  return prepared(scratch_, row_norm);
}

double AnnPointDistance::prepare_point(std::span<float> row) {
  // As a build normalises its points and keeps the norm of each.
  normalize_vector(row);
  return std::sqrt(ann::palix_dot(row, row));
}

std::optional<float> AnnPointDistance::prepared(std::span<const float> point,
                                                double norm) const {
  // A vector of zero norm has no direction, so there is no cosine distance to give and the result
  // is empty. Callers must have constructed with Cosine, as other metrics leave normalized_
  // unfilled.
  if (query_norm_ == 0.0 || norm == 0.0) return std::nullopt;
  return ann::cosine_distance_from_dot(ann::palix_dot(normalized_, point), query_norm_, norm);
}

void normalize_vector(std::span<float> v) {
  if (!v.empty()) ann::normalize_rows(v, v.size());
}

namespace {

// Positions of the rows in ascending row-id order, or the first repeated id.
Result<std::vector<std::size_t>, AnnBuildError> row_id_order(std::span<const std::uint64_t> ids) {
  // Each id travels with its input position, so after sorting equal ids are neighbours and one
  // pass finds them. Ids {30, 10, 20} give positions {1, 2, 0}; {7, 5, 7} sorts to 5, 7, 7 and
  // reports 7.
  std::vector<std::pair<std::uint64_t, std::size_t>> order(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) order[i] = {ids[i], i};
  stable_sort(order, [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 1; i < order.size(); ++i) {
    if (order[i].first == order[i - 1].first) {
      return std::unexpected(
          AnnBuildError{AnnBuildError::Kind::DuplicateRowId, {}, 0, 0, order[i].first});
    }
  }
  std::vector<std::size_t> positions(order.size());
  for (std::size_t i = 0; i < order.size(); ++i) positions[i] = order[i].second;
  return positions;
}

// Builds from rows in ascending row-id order.
Result<AnnIndex, AnnBuildError> build_sorted(WipingVector<float> block,
                                             std::span<const std::uint64_t> sorted_ids,
                                             ann::AttributeColumns columns, AnnMetric metric,
                                             std::uint16_t dim, const ann::BuildStop* stop,
                                             ann::PalixIndex& index, std::vector<std::uint64_t>& row_ids) {
  // The finished index and its ids leave through index and row_ids; the AnnIndex in a successful
  // result is a default one that callers drop.
  const std::size_t n = sorted_ids.size();
  // Without attributes, every point gets code 0 in a single column, the shape
  // check_attribute_codes() expects when it is given no code counts.
  if (columns.empty()) columns.assign(1, std::vector<std::uint32_t>(n, 0));
  auto store = ann::palix_validate_vectors(std::move(block), dim, std::move(columns));
  if (!store) return std::unexpected(AnnBuildError{AnnBuildError::Kind::Palix, store.error()});
  auto built = ann::palix_build(std::move(*store),
                                ann_build_params(static_cast<std::uint8_t>(metric)), stop);
  if (!built) return std::unexpected(AnnBuildError{AnnBuildError::Kind::Palix, built.error()});
  index = std::move(*built);
  row_ids.resize(n);
  // Internal point i was input row original_ids[i]. With sorted_ids {10, 20, 30} and original_ids
  // {2, 0, 1}, row_ids becomes {30, 10, 20}: it follows internal order and need not be ascending.
  for (std::size_t i = 0; i < n; ++i) row_ids[i] = sorted_ids[index.original_ids[i]];
  return {};
}

}  // namespace

Result<AnnIndex, AnnBuildError> AnnIndex::build(std::vector<AnnBuildRow> rows, std::size_t arity,
                                                 AnnMetric metric, std::uint16_t dim,
                                                 const ann::BuildStop* stop) {
  using Kind = AnnBuildError::Kind;
  if (rows.empty()) return std::unexpected(AnnBuildError{Kind::Empty});
  for (const auto& row : rows) {
    if (row.vector.size() != dim) {
      return std::unexpected(AnnBuildError{Kind::DimMismatch, {}, dim, row.vector.size(), row.row_id});
    }
    if (row.attributes.size() != arity) {
      return std::unexpected(
          AnnBuildError{Kind::ArityMismatch, {}, arity, row.attributes.size(), row.row_id});
    }
  }
  std::vector<std::uint64_t> ids(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) ids[i] = rows[i].row_id;
  const std::vector<std::size_t> order = ORV_TRY(row_id_order(ids));
  const std::size_t n = rows.size();
  WipingVector<float> block;
  block.reserve(n * dim);
  ann::AttributeColumns columns(arity, std::vector<std::uint32_t>(n, 0));
  for (std::size_t k = 0; k < n; ++k) {
    AnnBuildRow& row = rows[order[k]];
    block.insert(block.end(), row.vector.begin(), row.vector.end());
    std::fill(row.vector.begin(), row.vector.end(), 0.0f);
    row.vector = {};
    // ids can be overwritten because order was already derived from it and the value comes from
    // the row itself. Afterwards position k means the same row in ids, block and each column.
    ids[k] = row.row_id;
    for (std::size_t j = 0; j < arity; ++j) columns[j][k] = row.attributes[j];
  }
  rows = {};
  AnnIndex out;
  ORV_CHECK(build_sorted(std::move(block), ids, std::move(columns), metric, dim, stop,
                         out.index_, out.row_ids_));
  out.max_row_id_ = ids.back();
  out.dim_ = dim;
  out.metric_ = metric;
  return out;
}

Result<AnnIndex, AnnBuildError> AnnIndex::build(WipingVector<float> vectors,
                                                 std::vector<std::uint64_t> row_ids,
                                                 ann::AttributeColumns columns, AnnMetric metric,
                                                 std::uint16_t dim, const ann::BuildStop* stop) {
  using Kind = AnnBuildError::Kind;
  if (row_ids.empty()) return std::unexpected(AnnBuildError{Kind::Empty});
  const std::size_t n = row_ids.size();
  // A wrong block or column size counts as a broken contract and goes to unreachable(), whereas
  // empty input or a repeated id comes back as an error.
  if (vectors.size() != n * dim) unreachable("ANN build block does not hold one vector per row");
  for (const auto& column : columns) {
    if (column.size() != n) unreachable("ANN build attribute column length differs from rows");
  }
  const std::vector<std::size_t> order = ORV_TRY(row_id_order(row_ids));
  // order is a permutation of 0..n-1, so it is sorted only when the rows arrived ascending, and
  // then no second copy is made. For row_ids {20, 10} order is {1, 0}: output row 0 comes from
  // offset 1 * dim, and ids and columns must follow the same order.
  if (!std::is_sorted(order.begin(), order.end())) {
    // Rows given out of row-id order are laid out again in that order.
    WipingVector<float> sorted(n * dim);
    std::vector<std::uint64_t> ids(n);
    for (std::size_t k = 0; k < n; ++k) {
      std::copy_n(vectors.begin() + static_cast<std::ptrdiff_t>(order[k] * dim), dim,
                  sorted.begin() + static_cast<std::ptrdiff_t>(k * dim));
      ids[k] = row_ids[order[k]];
    }
    for (auto& column : columns) {
      std::vector<std::uint32_t> c(n);
      for (std::size_t k = 0; k < n; ++k) c[k] = column[order[k]];
      column = std::move(c);
    }
    vectors = std::move(sorted);
    row_ids = std::move(ids);
  }
  AnnIndex out;
  ORV_CHECK(build_sorted(std::move(vectors), row_ids, std::move(columns), metric, dim, stop,
                         out.index_, out.row_ids_));
  out.max_row_id_ = row_ids.back();
  out.dim_ = dim;
  out.metric_ = metric;
  return out;
}

Result<std::vector<AnnHit>, PalixError> AnnIndex::search_metric(
    std::span<const float> query, std::size_t k, std::size_t ef,
    std::span<const ann::FilterCondition> conditions) const {
  // Distances stay as PALIX reports them, which for L2 means squared. h.id is an internal point
  // number, the same numbering row_ids_ is indexed by.
  const std::vector<ann::SearchHit> hits =
      ORV_TRY(ann::palix_search(index_, query, conditions, k, ef));
  std::vector<AnnHit> out;
  out.reserve(hits.size());
  for (const auto& h : hits) out.push_back({row_ids_[h.id], h.distance});
  return out;
}

Result<std::vector<AnnHit>, PalixError> AnnIndex::search(
    std::span<const float> query, std::size_t k, std::size_t ef,
    std::span<const ann::FilterCondition> conditions) const {
  std::vector<AnnHit> out = ORV_TRY(search_metric(query, k, ef, conditions));
  // Taking the root keeps the hits in order, so no new sort is needed: 4 and 6.25 become 2 and
  // 2.5.
  if (metric_ == AnnMetric::L2) {
    for (AnnHit& h : out) h.distance = std::sqrt(h.distance);
  }
  return out;
}

Result<AnnIndex, PalixError> AnnIndex::assemble(AnnSegmentParts parts, WipingVector<float> vectors) {
  ann::PalixIndex ix;
  ix.store = ORV_TRY(ann::palix_validate_vectors(std::move(vectors), parts.dim,
                                                 std::move(parts.attributes)));
  ix.params = ann_build_params(parts.metric);
  ORV_CHECK(ann::palix_validate_params(ix.params));
  const std::size_t n = ix.store.len;
  const std::size_t dim = ix.store.dim;
  if (n == 0) return std::unexpected(format_error("a PALIX index cannot contain zero points"));
  if (parts.partition.attribute_count != ix.store.attributes.size()) {
    return std::unexpected(format_error(fmt::format(
        "partition attribute count {} does not match point-store attribute count {}",
        parts.partition.attribute_count, ix.store.attributes.size())));
  }
  const auto& cells = parts.partition.cells;
  if (cells.empty()) {
    return std::unexpected(
        format_error("a nonempty PALIX index must contain at least one partition cell"));
  }
  if (parts.graph.len != n) {
    return std::unexpected(format_error(
        fmt::format("graph node count {} must equal point count {}", parts.graph.len, n)));
  }
  // Scan-only is worked out from the settings and point count, not read from the parts. It decides
  // what the parts must hold: a scan-only index has neither SQ8 point codes nor graph edges.
  const bool scan_only = ann::palix_scan_only(ix.params, n);
  const std::size_t expected_codes = scan_only ? 0 : n;
  const ann::Sq8Codes& sq = parts.sq8;
  // The division drops a remainder: at dimension 4, 10 code values count as 2 points. The
  // comparison of the whole code array below settles the exact content.
  if (sq.dim != dim || sq.codes.size() / sq.dim != expected_codes) {
    return std::unexpected(format_error(fmt::format(
        "SQ8 shape ({}, {}) must have dimension {} and {} point codes for this configuration",
        sq.codes.size(), sq.dim, dim, expected_codes)));
  }
  const ann::BinaryCodes& bc = parts.binary;
  if (bc.signs.size() != dim) {
    return std::unexpected(format_error(fmt::format(
        "binary-code dimension {} must equal point-store dimension {}", bc.signs.size(), dim)));
  }
  const std::size_t binary_count = bc.code_words == 0 ? 0 : bc.words.size() / bc.code_words;
  if (binary_count != 0) {
    return std::unexpected(format_error(fmt::format(
        "binary-code point count {} must equal {} for this configuration", binary_count, 0)));
  }
  ix.norms = ORV_TRY(ann::exact_cosine_norms(ix.store, ix.params.metric));
  // Codes are computed afresh from the vectors and must equal the stored ones value for value.
  // Training must therefore be repeatable: a change in its arithmetic would make segments written
  // earlier fail here.
  ann::Sq8Codes recomputed =
      scan_only ? ORV_TRY(ann::sq8_placeholder(dim)) : ann::sq8_train_encode(ix.store);
  if (recomputed.codes != sq.codes || !same_floats(recomputed.mins, sq.mins) ||
      !same_floats(recomputed.scales, sq.scales)) {
    return std::unexpected(format_error("SQ8 codes or metadata do not match the persisted point store"));
  }
  ann::BinaryCodes meta = ORV_TRY(ann::binary_metadata(dim));
  if (meta.words != bc.words || meta.code_words != bc.code_words || !same_floats(meta.signs, bc.signs) ||
      meta.block != bc.block) {
    return std::unexpected(format_error(
        "binary codes or transform metadata do not match the persisted point store"));
  }
  if (parts.medoids.size() != cells.size()) {
    return std::unexpected(format_error(fmt::format(
        "medoid count {} must equal partition cell count {}", parts.medoids.size(), cells.size())));
  }
  if (parts.global_medoid >= n) {
    return std::unexpected(format_error(fmt::format(
        "global medoid {} is out of range for {} points", parts.global_medoid, n)));
  }
  if (parts.point_cell.size() != n || parts.original_ids.size() != n) {
    return std::unexpected(format_error(fmt::format(
        "point-cell/original-id lengths ({}/{}) must both equal point count {}",
        parts.point_cell.size(), parts.original_ids.size(), n)));
  }
  {
    // n entries, each below n and none repeated, cover 0..n-1 exactly. The range test must come
    // first, as seen has only n elements. With n = 3, {2, 0, 2} fails at internal point 2.
    std::vector<bool> seen(n, false);
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t v = parts.original_ids[i];
      if (v >= n || seen[v]) {
        return std::unexpected(format_error(fmt::format(
            "original_ids must be a permutation of 0..{}; invalid value {} at internal point {}", n,
            v, i)));
      }
      seen[v] = true;
    }
  }
  for (std::size_t c = 0; c < cells.size(); ++c) {
    const auto& pts = cells[c].points;
    const std::uint32_t m = parts.medoids[c];
    // The binary search needs the cell's points in ascending order. An empty cell fails here too,
    // so pts.front() below has an element to read.
    if (!std::binary_search(pts.begin(), pts.end(), m)) {
      return std::unexpected(
          format_error(fmt::format("medoid {} does not belong to partition cell {}", m, c)));
    }
    if (scan_only && m != pts.front()) {
      return std::unexpected(format_error(fmt::format(
          "scan-only medoid for partition cell {} must be its deterministic first point {}", c,
          pts.front())));
    }
    for (const std::uint32_t pt : pts) {
      // point_cell and the cells state the same assignment twice. As point_cell names one cell per
      // point, a point listed under two cells is refused: point 5 in cells 0 and 2 with
      // point_cell[5] = 2 fails at cell 0.
      if (parts.point_cell[pt] != c) {
        return std::unexpected(format_error(fmt::format(
            "point_cell maps point {} to cell {}, expected {}", pt, parts.point_cell[pt], c)));
      }
      for (std::size_t j = 0; j < cells[c].tuple.size(); ++j) {
        if (ix.store.attribute(j, pt) != cells[c].tuple[j]) {
          return std::unexpected(format_error(
              fmt::format("point {} attribute {} does not match partition cell {}", pt, j, c)));
        }
      }
    }
  }
  if (parts.global_medoid != 0) {
    return std::unexpected(
        format_error("an index without global graph traversal must use deterministic global_medoid 0"));
  }
  ORV_CHECK(ann::palix_validate_neighbor_lists(parts.graph, "graph"));
  ORV_CHECK(ann::palix_validate_local_graph(parts.graph, cells, parts.medoids, !scan_only));
  // A scan-only graph still has n nodes, as checked above, but its neighbour array must be empty.
  if (!scan_only) {
    ORV_CHECK(ann::palix_validate_local_only(parts.graph, parts.point_cell));
  } else if (!parts.graph.neighbors.empty()) {
    return std::unexpected(format_error("an exact/scan-only index must not persist unused graph edges"));
  }
  // The parts move only after the last check. cells refers into parts.partition, so it must not be
  // used from here on.
  ix.partition = std::move(parts.partition);
  ix.graph = std::move(parts.graph);
  ix.medoids = std::move(parts.medoids);
  ix.point_cell = std::move(parts.point_cell);
  ix.original_ids = std::move(parts.original_ids);
  ix.sq8 = std::move(parts.sq8);
  ix.binary = std::move(parts.binary);
  ix.global_medoid = 0;
  AnnIndex out;
  out.index_ = std::move(ix);
  out.row_ids_ = std::move(parts.row_ids);
  out.max_row_id_ = parts.max_row_id;
  out.dim_ = parts.dim;
  out.metric_ = static_cast<AnnMetric>(parts.metric);
  parts.vectors = {};
  return out;
}

Result<AnnIndex, SegmentError> AnnIndex::assemble_with_vectors(AnnSegmentParts parts,
                                                               WipingVector<float> vectors,
                                                               std::size_t filled) {
  using Kind = SegmentError::Kind;
  if (filled != parts.n) {
    return std::unexpected(SegmentError{Kind::RehydrationCount, {}, {}, filled, parts.n});
  }
  std::size_t expected = 0;
  // The product is checked for overflow so that a wrapped value cannot pass as the size. 1000 rows
  // of dimension 768 need 768000 floats.
  if (__builtin_mul_overflow(filled, static_cast<std::size_t>(parts.dim), &expected) ||
      vectors.size() != expected) {
    return std::unexpected(SegmentError{Kind::VectorsLength, {}, {}, vectors.size(), expected});
  }
  // This must precede assemble(), which recomputes SQ8 codes from these floats: they match the
  // stored codes only if the vectors have the normalised form a build works on.
  if (parts.metric == ann::kMetricCosine && parts.dim != 0) {
    for (std::size_t i = 0; i < filled; ++i) {
      normalize_vector(std::span<float>(vectors.data() + i * parts.dim, parts.dim));
    }
  }
  auto out = assemble(std::move(parts), std::move(vectors));
  if (!out) return std::unexpected(SegmentError{Kind::Palix, out.error(), {}, 0, 0});
  return std::move(*out);
}

std::optional<bool> check_attribute_codes(const ann::AttributeColumns& columns,
                                          std::size_t expected_columns,
                                          std::span<const std::uint64_t> code_counts,
                                          const CancelTokenRef& token) {
  constexpr std::size_t kStep = 16384;
  if (cancel_requested(token)) return std::nullopt;
  bool ok = true;
  if (!code_counts.empty()) {
    // The loop indexes code_counts by column, so the counts must agree first; a false ok keeps the
    // loop from starting.
    ok = columns.size() == expected_columns && columns.size() == code_counts.size();
  } else {
    ok = columns.size() == 1;
  }
  for (std::size_t j = 0; ok && j < columns.size(); ++j) {
    // The limit is exclusive: a count of 3 admits codes 0 to 2, a count of 0 admits none.
    const std::uint64_t limit = code_counts.empty() ? 1 : code_counts[j];
    const auto& col = columns[j];
    // The token is polled once per block, so a long column can be abandoned midway: 40000 codes
    // are read in blocks starting at 0, 16384 and 32768.
    for (std::size_t at = 0; ok && at < col.size(); at += kStep) {
      if (cancel_requested(token)) return std::nullopt;
      const std::size_t end = std::min(col.size(), at + kStep);
      for (std::size_t i = at; i < end; ++i) {
        if (col[i] >= limit) {
          ok = false;
          break;
        }
      }
    }
  }
  // A cancellation seen here wins over the answer already worked out, even a failed check.
  if (cancel_requested(token)) return std::nullopt;
  return ok;
}

std::unordered_map<std::uint64_t, std::size_t> row_position_map(
    std::span<const std::uint64_t> row_ids) {
  std::unordered_map<std::uint64_t, std::size_t> map;
  map.reserve(row_ids.size());
  // Ids {30, 10} map 30 to 0 and 10 to 1; a repeated id would keep its last position.
  for (std::size_t i = 0; i < row_ids.size(); ++i) map[row_ids[i]] = i;
  return map;
}

}  // namespace orvanta::vector
