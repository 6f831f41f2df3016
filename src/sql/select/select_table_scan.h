// The scan behind a one-table SELECT: the table's rows along the access path
// planned for the statement's WHERE clause, over either transaction kind.
//
// Layer: sql/select. A whole-table walk whose WHERE clause is one comparison
// (or one BETWEEN) of a column with constants tests each entry on its stored
// bytes (scan_predicate.h) and decodes only the entries that pass; every
// other path is the plan layer's scan_index, which applies the whole WHERE
// clause itself. Rows are full width, in primary-key order (index order for
// an index walk), and `where_applied` says that WHERE has been applied.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "common/result.h"
#include "sql/value/cancel_flag.h"
#include "sql/plan/entry_source.h"
#include "sql/plan/scan.h"
#include "sql/value/sql_error.h"

namespace orvanta::sql {
struct TableSchema;
}
namespace orvanta::sql::frontend {
struct SelectStmt;
}

namespace orvanta::sql::select {

struct TableScanRequest {
  std::optional<std::uint64_t> row_limit;  // stop after this many rows (key order only)
  // The statement orders by the primary key descending: the path is walked
  // backward when it can be (then `row_limit` counts from the highest key),
  // else every row is read, `row_limit` unused, for the pipeline to sort.
  bool descending = false;
  // The statement orders by the primary key ascending: `row_limit` then
  // counts from the lowest key also over an index walk in another order
  // (plan::index_walk_sorted_by_key).
  bool key_order = false;
  bool allow_inverted = false;             // read snapshots may walk inverted indexes
  const CancelFlag* cancel = nullptr;
  // The positions the statement reads (none: all); the others may stay NULL.
  std::optional<std::span<const std::size_t>> columns;
  // When set, each row goes to the sink instead of the result's rows.
  plan::RowSink* sink = nullptr;
};

// Turns off (process-wide) the narrow decoding of the rows a raw-entry
// predicate passes: each is then decoded whole, the general road the tests
// hold the narrow one against. On by default.
void set_narrow_predicate_rows_enabled(bool on) noexcept;
bool narrow_predicate_rows_enabled() noexcept;

Result<plan::ScanRows, SqlError> scan_table_for_select(plan::EntrySource& source,
                                                       const TableSchema& table,
                                                       const frontend::SelectStmt& select,
                                                       const TableScanRequest& request);

}  // namespace orvanta::sql::select
