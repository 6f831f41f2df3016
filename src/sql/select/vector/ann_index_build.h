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
#include <vector>

#include "common/result.h"
#include "sql/plan/entry_source.h"
#include "sql/select/vector/ann_cache.h"
#include "sql/value/cancel_flag.h"
#include "sql/value/sql_error.h"

namespace orvanta::sql::select {

struct SqlAnnBuildInput {
  std::vector<vector::AnnBuildRow> rows;  // table key order
  std::vector<FilterDictionary> dictionaries;
  std::array<std::uint8_t, 32> content_fingerprint{};
};

// The row id of a table entry: its one INTEGER key, else "not an integer key".
Result<std::int64_t, SqlError> ann_row_id(plan::EntryBytes key);

// Errors: "vector column must be non-PK for ANN build", "not an integer key",
// "ANN column produced non-vector value", the walk's and decoding errors, and
// the interruption error when `cancel` or the source's token trips.
Result<SqlAnnBuildInput, SqlError> collect_sql_ann_input(plan::EntrySource& source, const TableSchema& table,
                                                         const SqlAnnIndexSpec& spec, const CancelFlag* cancel);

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
