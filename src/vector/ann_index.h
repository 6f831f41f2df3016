// AnnIndex: the handle through which the rest of the system builds, searches,
// persists and reassembles palix indexes (layer vector). Every palix build
// parameter is fixed here; callers choose only the metric, the dimension and
// the number of attribute columns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "ann/palix_error.h"
#include "ann/palix_index.h"
#include "common/cancel_token.h"
#include "common/result.h"
#include "common/wiping_vector.h"

namespace orvanta::ann {
struct FilterCondition;
}

namespace orvanta::vector {

struct AnnSegmentParts;
struct SegmentError;

enum class AnnMetric : std::uint8_t { L2 = 0, Inner = 1, Cosine = 2 };

struct AnnBuildRow {
  WipingVector<float> vector;
  std::uint64_t row_id = 0;
  std::vector<std::uint32_t> attributes;  // one code per attribute column
};

struct AnnBuildError {
  enum class Kind : std::uint8_t { Palix, Empty, DimMismatch, ArityMismatch, DuplicateRowId };
  Kind kind;
  ann::PalixError palix{};  // Palix only
  std::uint64_t expected = 0;
  std::uint64_t got = 0;
  std::uint64_t row_id = 0;

  std::string display() const;
};

struct AnnHit {
  std::uint64_t row_id;
  float distance;  // Euclidean for l2, the palix value otherwise
};

// The fixed parameter record with the given metric.
ann::PalixBuildParams ann_build_params(std::uint8_t metric);

class AnnIndex {
 public:
  // Consumes the rows; their vectors are wiped on every outcome. Once `stop`
  // is set the build ends with the palix Cancelled error (the flag of the
  // caller's cancel token; null: never).
  static Result<AnnIndex, AnnBuildError> build(std::vector<AnnBuildRow> rows, std::size_t arity,
                                               AnnMetric metric, std::uint16_t dim,
                                               const ann::BuildStop* stop = nullptr);
  // The same build from rows already laid out as one block of vectors (row
  // i at [i x dim, (i + 1) x dim)), their row ids and `arity` attribute
  // columns of one code per row, so that no row is held twice. The block is
  // wiped on every outcome.
  static Result<AnnIndex, AnnBuildError> build(WipingVector<float> vectors,
                                               std::vector<std::uint64_t> row_ids,
                                               ann::AttributeColumns columns, AnnMetric metric,
                                               std::uint16_t dim,
                                               const ann::BuildStop* stop = nullptr);

  Result<std::vector<AnnHit>, ann::PalixError> search(
      std::span<const float> query, std::size_t k, std::size_t ef,
      std::span<const ann::FilterCondition> conditions) const;
  // The same hits with the metric's own distances: squared L2 for l2 (search
  // reports the Euclidean distance there), identical to search otherwise.
  Result<std::vector<AnnHit>, ann::PalixError> search_metric(
      std::span<const float> query, std::size_t k, std::size_t ef,
      std::span<const ann::FilterCondition> conditions) const;

  // Validated reassembly; `vectors` becomes the point store's block.
  static Result<AnnIndex, ann::PalixError> assemble(AnnSegmentParts parts,
                                                    WipingVector<float> vectors);
  static Result<AnnIndex, SegmentError> assemble_with_vectors(AnnSegmentParts parts,
                                                              WipingVector<float> vectors,
                                                              std::size_t filled);

  const ann::PalixIndex& index() const noexcept { return index_; }
  const std::vector<std::uint64_t>& row_ids() const noexcept { return row_ids_; }
  std::uint64_t max_row_id() const noexcept { return max_row_id_; }
  std::uint16_t dim() const noexcept { return dim_; }
  AnnMetric metric() const noexcept { return metric_; }

 private:
  ann::PalixIndex index_;
  std::vector<std::uint64_t> row_ids_;  // external id of every internal point
  std::uint64_t max_row_id_ = 0;
  std::uint16_t dim_ = 0;
  AnnMetric metric_ = AnnMetric::L2;
};

// Whether decoded attribute columns hold only known codes (see the .cpp).
// Returns the answer, or nothing when the token was tripped.
std::optional<bool> check_attribute_codes(const ann::AttributeColumns& columns,
                                          std::size_t expected_columns,
                                          std::span<const std::uint64_t> code_counts,
                                          const CancelTokenRef& token);

// Row id -> position; a repeated id maps to its later position.
std::unordered_map<std::uint64_t, std::size_t> row_position_map(
    std::span<const std::uint64_t> row_ids);

// Unit length in place (f64 sum of squares); zero vectors stay as they are.
void normalize_vector(std::span<float> v);

// The distance AnnIndex::search reports between one query and a point
// built from a row, bit for bit (cosine: both normalised as the index
// normalises them; l2: Euclidean), so that rows ranked outside an index
// compare with its hits exactly; none under cosine when either vector is all
// zeros. A row's length must be the query's (the caller's guarantee). The
// query is prepared once and must outlive the measure; one measure serves
// one thread.
class AnnPointDistance {
 public:
  AnnPointDistance(AnnMetric metric, std::span<const float> query);
  std::optional<float> operator()(std::span<const float> row);

  // Cosine only. A row made once into the point a build makes of it
  // (normalised in place; returns the norm the build keeps), for measures
  // that meet it many times: prepared(point, norm) is then operator()(row),
  // bit for bit, with one dot product and no copy.
  static double prepare_point(std::span<float> row);
  std::optional<float> prepared(std::span<const float> point, double norm) const;

 private:
  AnnMetric metric_;
  std::span<const float> query_;  // as given (l2, inner)
  WipingVector<float> normalized_;  // cosine: the query as a search normalises it
  double query_norm_ = 0;
  WipingVector<float> scratch_;  // cosine: the row being normalised
};

}  // namespace orvanta::vector
