// SELECT DISTINCT: keeps the first occurrence of each distinct output row, in
// input order, and drops the later ones. Two rows are duplicates when every
// pair of values at the same position is equal under that output column's
// collation (row_set.h), NULL being equal to NULL.
//
// Layer: sql/select. Filtering is in place; when sort-key vectors travel with
// the rows (one per row, same positions), the kept rows keep theirs.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/result.h"
#include "sql/value/cancel_flag.h"
#include "sql/value/data_type.h"
#include "sql/value/sql_error.h"
#include "sql/value/value.h"

namespace orvanta::sql {
class ColumnMap;
namespace frontend {
struct SelectItem;
}
}  // namespace orvanta::sql

namespace orvanta::sql::select {

class RowSet;

// One collation per output column of a select list: an expression item's
// explicit COLLATE, else the declared collation of the column it names, else
// Binary; a star item contributes every source column's collation in order.
std::vector<Collation> select_list_collations(std::span<const frontend::SelectItem> items,
                                              const ColumnMap& source);

// Keeps the rows `set` reports new. With `keys_in`, the key vector at the
// counter's position is moved to `keys_out` for every kept row; `counter`
// advances once per input row.
void distinct_rows(std::vector<Row>& rows, RowSet& set, std::vector<Row>* keys_in,
                   std::vector<Row>* keys_out, std::uint64_t& counter);

// The same over a fresh set of `collations`, polling the cancel flag before
// rows 0, 256, 512, ... and after the last; `keys`, when given, is filtered
// alongside `rows`. On cancellation the rows are dropped.
Result<void, SqlError> distinct_rows_cancellable(std::vector<Row>& rows, std::vector<Row>* keys,
                                                 std::span<const Collation> collations,
                                                 const CancelFlag* cancel);

// The pipeline's DISTINCT step (distinct_step.h) is defined with these in
// distinct.cpp: the output columns' collations decide equality.

}  // namespace orvanta::sql::select
