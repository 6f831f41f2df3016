// A whole-table read whose rows a formatter turns into text: the table's
// subtrees are walked in runs on the pool, each run's rows formatted there,
// and the runs' texts handed to the formatter in key order, as one
// sequential walk would hand the rows.
//
// Layer: sql/select (the fused roads' parallel leaf chunks).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "common/cancel_token.h"
#include "common/result.h"
#include "page/page.h"
#include "sql/value/sql_error.h"

namespace orvanta {
class ReadTxn;
}

namespace orvanta::sql {
struct TableSchema;
}

namespace orvanta::sql::plan {
struct ProjectionPlan;
class RowTextFormatter;
}  // namespace orvanta::sql::plan

namespace orvanta::sql::select {

// The pool pays once its start (threads, their first pages) is small beside
// the read: at least this many leaves (some 8 MiB), walked in runs of
// kFormatRunLeaves.
inline constexpr std::size_t kFormatLeaves = 1024;
inline constexpr std::size_t kFormatRunLeaves = 8;

// Whether rows of `projection` may be made on any thread in any order: their
// cells are the stored ones, with no DEFAULT or generated column evaluated
// (an expression might not give the same value out of order).
bool formats_in_chunks(const plan::ProjectionPlan& projection);

// The leaves of `table` in key order when formatting its rows on the pool
// pays: the arena has two threads or more and the table kFormatLeaves
// leaves; none otherwise. Only branch pages are read.
Result<std::optional<std::vector<PageId>>, SqlError> leaves_to_format(ReadTxn& txn, const TableSchema& table);

// Hands every row of `table` (its leaves in key order, as leaves_to_format
// finds them) to `formatter`: the runs of rows are formatted on the pool,
// and their texts taken in order, at most a few runs per thread held at
// once. A failure ends the read once the rows before it were taken, as in
// a sequential walk; a run that formatter.take_rows refuses ends it early,
// as a success. Polls `cancel` and the transaction's token before each leaf.
Result<void, SqlError> format_rows_in_chunks(ReadTxn& txn, const TableSchema& table,
                                             const plan::ProjectionPlan& projection,
                                             std::span<const PageId> leaves, plan::RowTextFormatter& formatter,
                                             const CancelFlag* cancel);

}  // namespace orvanta::sql::select
