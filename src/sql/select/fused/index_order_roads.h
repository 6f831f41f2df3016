// The fused roads that read a secondary index in its entry order: MIN / MAX
// of an indexed column from one end of the index, and ORDER BY ... LIMIT as
// a walk of the index that stops once LIMIT + OFFSET rows passed the WHERE.
//
// Layer: sql/select. Both serve only orders the index's key bytes keep as
// the general road's comparisons do: columns of INTEGER, binary TEXT or
// BLOB, stored unnormalised under the key part's own collation; NULL keys
// stand first, as NULL is the smallest value. An index walk meets ties in
// primary-key order (an index's entries end with the key, but for a unique
// index's keys without NULL, which never tie), the
// order the general road's stable sort keeps them in over a walk of the
// table; a backward walk meets them in the reverse order, so a descending
// walk serves only an ORDER BY that names the primary key after the index's
// columns. A source that cannot walk backward leaves MAX and descending
// orders to the other roads.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "sql/plan/entry_source.h"
#include "sql/rows/table_schema.h"
#include "sql/value/cancel_flag.h"
#include "sql/value/sql_error.h"

namespace orvanta::sql::frontend {
struct SelectStmt;
}

namespace orvanta::sql::select {

struct StreamAggregatePlan;
struct TopkPlan;

// The index each MIN / MAX entry of an aggregate without WHERE reads; none
// unless every entry is one such aggregate over a column an index orders.
std::optional<std::vector<const IndexSchema*>> extreme_indexes(const TableSchema& table,
                                                               const StreamAggregatePlan& plan);

// Rows that fold to the aggregate's answer: one per entry, NULL but for the
// entry's column, which holds the least (MIN) or greatest (MAX) non-NULL
// key of its index; no row for an index without one. None (nothing read)
// when extreme_indexes gives none or a MAX meets a source that cannot walk
// backward.
Result<std::optional<std::vector<Row>>, SqlError> index_extreme_rows(plan::EntrySource& source,
                                                                    const TableSchema& table,
                                                                    const StreamAggregatePlan& plan,
                                                                    const CancelFlag* cancel);

// The walk that serves a top-k: the index and its direction.
struct OrderedIndexWalk {
  const IndexSchema* index = nullptr;
  bool backward = false;
};

// The walk for a top-k whose sort columns are `columns` (table positions,
// ORDER BY order); none when no index serves that order.
std::optional<OrderedIndexWalk> ordered_index_walk(const TableSchema& table, const TopkPlan& plan,
                                                   const std::vector<std::size_t>& columns);

// The first `plan.keep` rows in the walk's order that pass the top-k's
// predicate, decoded in full, into `rows`; false (nothing read) when the
// source cannot take the walk's direction. A table row missing under an
// index entry is DatabaseCorrupted.
Result<bool, SqlError> walk_index_in_order(plan::EntrySource& source, const TableSchema& table,
                                           const TopkPlan& plan, const OrderedIndexWalk& walk,
                                           std::vector<Row>& rows, const CancelFlag* cancel);

// The index a fused road of `select` reads in order, for EXPLAIN; none for
// the other roads.
std::optional<std::string> fused_index_read(const frontend::SelectStmt& select, const TableSchema& table);

}  // namespace orvanta::sql::select
