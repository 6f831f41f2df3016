// The SQL ANN index built straight from a table's rows: one ordered walk
// collects every row with a non-NULL vector (row id, vector, the dictionary
// codes of its filter-column values) and a BLAKE3 fingerprint of the whole
// input, then AnnIndex::build runs.
//
// Layer: sql/select. Filter-column values are coded per column in first-seen
// key order, after folding under the column's declared collation (NOCASE 'A'
// and 'a' share a code). The content fingerprint covers every entry, those
// with a NULL vector too, with the plain (unfolded) key encoding of each
// filter value, so any change of the indexed input changes it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ann/build_stop.h"
#include "common/result.h"
#include "common/wiping_vector.h"
#include "sql/plan/entry_source.h"
#include "sql/select/vector/ann_cache.h"
#include "sql/value/cancel_flag.h"
#include "sql/value/sql_error.h"

namespace orvanta::sql::select {

// The rows laid out once, as the exact copy and the build both take them:
// one block of vectors sized from the table's entry count, the row ids and
// one code column per filter column, all in table key order.
struct SqlAnnBuildInput {
  WipingVector<float> vectors;        // row i at [i x stride, (i + 1) x stride); empty when uneven
  std::size_t stride = 0;             // the first row's vector length
  bool uneven = false;                // some vector's length differs from the first's
  std::vector<std::uint64_t> row_ids;  // the key's bits
  ann::AttributeColumns codes;        // codes[f][i]: filter column f of row i
  std::vector<FilterDictionary> dictionaries;
  std::array<std::uint8_t, 32> content_fingerprint{};
  // The first row in key order whose vector's length is not the index's
  // dimension (its row id and that length); the build refuses it.
  std::optional<std::pair<std::uint64_t, std::size_t>> off_dimension;
  std::size_t rows = 0;  // rows with a vector, kept or not
  bool kept = true;      // false: only counted and fingerprinted

  std::size_t size() const noexcept { return rows; }
  bool empty() const noexcept { return rows == 0; }
};

// The row id of a table entry: its one INTEGER key, else "not an integer key".
Result<std::int64_t, SqlError> ann_row_id(plan::EntryBytes key);

// Errors: "vector column must be non-PK for ANN build", "not an integer key",
// "ANN column produced non-vector value", the walk's and decoding errors, and
// the interruption error when `cancel` or the source's token trips.
// With `keep_rows` false the rows are only counted and fingerprinted: no
// vector, id, code or dictionary is kept.
Result<SqlAnnBuildInput, SqlError> collect_sql_ann_input(plan::EntrySource& source, const TableSchema& table,
                                                         const SqlAnnIndexSpec& spec, const CancelFlag* cancel,
                                                         bool keep_rows = true);

// The index of collected rows, built from the input's own block (consumed:
// the input keeps only its dictionaries and fingerprint). Empty input and a
// row off the dimension are refused as AnnIndex::build refuses them.
Result<vector::AnnIndex, vector::AnnBuildError> build_sql_ann_index(SqlAnnBuildInput& input,
                                                                   const SqlAnnIndexSpec& spec,
                                                                   const ann::BuildStop* stop);

// The index built from collected rows with source Built (`refusal` kept) at
// `generation`, recording the input's content fingerprint. A build failure
// is "ANN build failed: {the build's message}"; once `cancel` trips the
// construction stops with the interruption error.
Result<std::shared_ptr<SqlAnnCacheEntry>, SqlError> build_sql_ann_entry(
    SqlAnnBuildInput input, const TableSchema& table, const SqlAnnIndexSpec& spec,
    std::optional<std::string> refusal, std::uint64_t generation, const CancelFlag* cancel);

// The index built from the table's rows with source Built (`refusal` kept) at
// `generation`; null when no row has a non-NULL vector. A build failure is
// "ANN build failed: {the build's message}".
Result<std::shared_ptr<SqlAnnCacheEntry>, SqlError> rebuild_sql_ann_index(
    plan::EntrySource& source, const TableSchema& table, const SqlAnnIndexSpec& spec,
    std::optional<std::string> refusal, std::uint64_t generation, const CancelFlag* cancel);

}  // namespace orvanta::sql::select
