// The per-row step of an index build: one stored table entry in, zero or one
// index entry out.
//
// Layer: sql (encoding). An ordered (B+tree) index collects (key, value) pairs
// laid out as in index_key.h. A GIN or full-text index collects (key encoding
// of the primary key, the column's value); its terms are computed when the
// batch is written. An ANN index collects the same pairs but later writes no
// entries.
//
// Each stored column is decoded once per row: the predicate plan decodes the
// predicate's columns, and the row plan (which the predicate's columns have
// been taken out of) the rest, into the same reused row buffer.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "common/result.h"
#include "sql/rows/decode_plan.h"
#include "sql/value/expr_services.h"
#include "sql/rows/key_encoding.h"
#include "sql/rows/packed_entries.h"
#include "sql/value/sql_error.h"
#include "sql/rows/table_schema.h"
#include "sql/value/value.h"

namespace orvanta::sql {

// The column that a GIN, full-text or ANN index is built over.
struct InvertedTarget {
  std::size_t column = 0;  // logical position
  IndexKind kind;          // tag and its parameter byte
};

// What to decode and build for one index build. Borrows the table and index
// definitions, which must outlive it.
struct IndexBuildPlan {
  DecodePlan row_plan;                       // key, indexed and referenced columns
  std::optional<DecodePlan> predicate_plan;  // columns of a partial index's predicate
  std::optional<InvertedTarget> inverted;    // absent for an ordered index
  const TableSchema* table = nullptr;
  const IndexSchema* index = nullptr;
  std::vector<std::size_t> primary_key;      // logical positions, key order
  const CancelFlag* cancel = nullptr;        // the statement's token, or null
};

// The entries of one build, in table (primary-key) order.
struct KeyValueBatch {
  struct Ordered {
    PackedEntries entries;  // ready to store
    KeyBuffer key;          // the entry key being built, reused row to row
  };
  struct Inverted {
    InvertedTarget target;
    std::vector<std::pair<KeyBuffer, Value>> entries;      // (primary-key items, column value)
  };
  std::variant<Ordered, Inverted> form;
};

// Fills `row` with the columns the plan decodes: a buffer of another width is
// remade as NULLs, otherwise only the planned positions are reset to NULL.
Result<void, SqlError> decode_entry_columns(const DecodePlan& plan,
                                            std::span<const std::uint8_t> key,
                                            std::span<const std::uint8_t> value, Row& row,
                                            const ColumnEvalContext& ctx);

// One table entry of an index build: checks the cancel token, skips rows the
// partial-index predicate rejects, and appends the row's entry to `batch`.
// `row` and `primary_key` are buffers reused from row to row.
Result<void, SqlError> collect_index_entries(const IndexBuildPlan& plan,
                                             std::span<const std::uint8_t> key,
                                             std::span<const std::uint8_t> value, Row& row,
                                             std::vector<Value>& primary_key,
                                             KeyValueBatch& batch, const ExprServices& exprs);

}  // namespace orvanta::sql
