// The per-row step of an index build: one stored table entry in, the row's
// index entries out.
//
// Layer: sql (encoding). An ordered (B+tree) index collects one (key, value)
// pair per row, laid out as in index_key.h. A GIN or full-text index collects
// one pair per term of the row's value (inverted_terms.h) under a build key
// (inverted_build_key below) whose byte order is the order the entries are
// written in; `inverted_entry_key` turns it into the stored key. An ANN index
// collects nothing (its search structure is built elsewhere).
//
// Each stored column is decoded once per row: the predicate plan decodes the
// predicate's columns, and the row plan (which the predicate's columns have
// been taken out of) the rest, into the same reused row buffer.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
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
    PackedEntries entries;   // ready to store (an inverted index's under build keys)
    KeyBuffer key;           // the entry key being built, reused row to row
    KeyBuffer primary_key;   // an inverted index's row key, reused row to row
  };
  // An ANN index: no entries.
  struct Unstored {
    InvertedTarget target;
  };
  std::variant<Ordered, Unstored> form;
};

// The build key of an inverted index's entry: the term with each 0x1F byte
// written as 0x1F 0x01, then 0x1F 0x00, then the row's primary key items.
// Build keys in byte order are the entries ordered by the stored prefix
// (term, 0x1F) and, within one term, by primary key: a term that is the
// stored prefix of a longer term containing 0x1F comes whole before it, as
// the build has always written them.
void append_inverted_build_key(std::string_view term, std::span<const std::uint8_t> primary_key, KeyBuffer& out);
// The stored key of a build key: term, 0x1F, primary key items.
void inverted_entry_key(std::span<const std::uint8_t> build_key, KeyBuffer& out);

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
