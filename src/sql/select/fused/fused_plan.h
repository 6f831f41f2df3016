// The plans of the fused one-table scans: a stream aggregate (aggregates only,
// no GROUP BY), a stream GROUP BY over one INTEGER column, and a top-k scan
// (ORDER BY stored columns with a LIMIT). The builders only analyse the statement
// and the schema; they answer none (not applicable) for any statement whose
// answer the fused executor could not give exactly as the general road does,
// which then runs instead and reports any problem in its own words.
//
// Layer: sql/select. Column values are read straight from a stored entry
// through PredicatePlace (scan_predicate.h): key columns from the key, stored
// columns from their one slot, rows stored before a column existed reading its
// constant DEFAULT.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "sql/frontend/query.h"
#include "sql/select/fused/index_order_roads.h"
#include "sql/select/scan_predicate.h"
#include "sql/value/data_type.h"
#include "sql/value/sql_error.h"
#include "sql/value/value.h"
#include "sql/value/value_compare.h"

namespace orvanta::sql {
struct TableSchema;
}

namespace orvanta::sql::select {

enum class AggregateKind : std::uint8_t { CountStar, Count, Sum, Avg, Min, Max };

// One aggregate of the select list.
struct AggregateEntry {
  AggregateKind kind = AggregateKind::CountStar;
  Collation collation = Collation::Binary;  // MIN and MAX compare TEXT under it
  std::size_t column = 0;                   // table position of the argument (not COUNT(*))
  PredicatePlace place;                     // where the argument is read (not COUNT(*))
  bool length = false;                      // the argument is LENGTH(column) of a TEXT or BLOB column
  // The first entry with the same argument (itself when none comes earlier):
  // an entry's column is read once however many aggregates take it.
  std::size_t same_as = 0;
};

// Sets `same_as` of every entry.
void share_argument_reads(std::vector<AggregateEntry>& entries);

struct StreamAggregatePlan {
  std::vector<AggregateEntry> entries;  // select-list order
  // Every entry folds into a state that merges exactly across leaf chunks.
  bool parallel = false;
};

struct StreamGroupByPlan {
  PredicatePlace group;                  // the INTEGER group column
  // Groups by the column's remainder modulo this positive constant (a
  // GROUP BY `column % constant`); none: by the column itself.
  std::optional<std::int64_t> modulus;
  // No WHERE and every entry merges exactly: leaf chunks may fold apart.
  bool parallel = false;
  std::vector<AggregateEntry> entries;   // the aggregates, in select-list order
  // Per output item: none for the group expression, else its aggregate index.
  std::vector<std::optional<std::size_t>> outputs;
  std::optional<ScanPredicate> predicate;  // the whole WHERE clause
  // Per ORDER BY item: its output position, or none for the group expression.
  std::vector<std::optional<std::size_t>> order_outputs;
  std::vector<std::optional<Collation>> order_collations;
};

struct TopkPlan {
  std::vector<PredicatePlace> places;      // the sort columns, in ORDER BY order
  std::optional<ScanPredicate> predicate;  // the whole WHERE clause
  std::size_t keep = 0;                    // LIMIT plus OFFSET: the rows the sort must deliver
  bool key_order = false;                  // the table's key order is the sort order
  std::vector<sql::OrderByItem> directions;          // per sort column
  std::vector<std::optional<Collation>> collations;  // per sort column
  std::vector<std::size_t> columns;                  // table positions of the sort columns
  // An index whose walk meets the rows in sort order (index_order_roads.h):
  // the first matches are the answer.
  std::optional<OrderedIndexWalk> index_walk;
};

// Test-only switch: with fused scans off every statement takes the general
// road (the differential tests compare the two). On by default.
void set_fused_scans_enabled(bool on) noexcept;
bool fused_scans_enabled() noexcept;

std::optional<StreamAggregatePlan> plan_stream_aggregate(const frontend::SelectStmt& select,
                                                         const TableSchema& table);
std::optional<StreamGroupByPlan> plan_stream_group_by(const frontend::SelectStmt& select,
                                                      const TableSchema& table);
// Evaluates LIMIT and OFFSET; an error there declines (the general road
// reports it).
std::optional<TopkPlan> plan_topk_scan(const frontend::SelectStmt& select, const TableSchema& table);

}  // namespace orvanta::sql::select
