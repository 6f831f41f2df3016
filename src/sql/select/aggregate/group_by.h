// The grouped form of a SELECT: GROUP BY resolution, grouping, group-wise
// evaluation with aggregate calls, HAVING, and the grouped result with
// DISTINCT, ORDER BY, OFFSET and LIMIT.
//
// Layer: sql/select. Groups are lists of pointers into the caller's rows,
// which must stay in place while the groups live. Without GROUP BY every row
// forms one group, also when there is none. Groups come out in ascending
// order of their normalised keys (NULL first; two texts that differ only in
// case are one group under NOCASE). A plain column outside an aggregate takes
// its value from the group's first row; the only select-list grouping error is
// a star item ("SELECT * with GROUP BY").
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <unordered_map>
#include <span>
#include <vector>

#include "common/result.h"
#include "sql/value/cancel_flag.h"
#include "sql/frontend/query.h"
#include "sql/select/aggregate/aggregate_function.h"
#include "sql/select/query_result.h"
#include "sql/select/row_set.h"
#include "sql/select/select_context.h"
#include "sql/value/sql_error.h"
#include "sql/rows/table_schema.h"

namespace orvanta::sql {
class ColumnMap;
}

namespace orvanta::sql::select {

using Group = std::vector<const Row*>;

// What every group-wise evaluation needs: the FROM columns and their map, the
// width of a FROM row, and the statement's cancel flag, subquery resolver and
// session settings.
struct GroupContext {
  std::span<const TableColumn> columns;
  const ColumnMap& scope;
  std::size_t row_width = 0;
  SelectContext settings;

  const CancelFlag* cancel() const noexcept { return settings.cancel; }
};

// The expressions to group by: a bare name that is no FROM column but a
// select alias (ASCII case-insensitive) takes the aliased expression; an
// INTEGER literal p takes select item p ("GROUP BY position {} out of range",
// "GROUP BY position references SELECT *"); anything else is kept.
Result<std::vector<Expr>, SqlError> resolve_group_by(std::span<const Expr> group_by,
                                                     std::span<const frontend::SelectItem> items,
                                                     const ColumnMap& scope);

// The normalised group key of a row under resolved GROUP BY expressions
// (which, with `context`, must outlive the maker).
class GroupKeyMaker {
 public:
  GroupKeyMaker(std::span<const Expr> group_by, const GroupContext& context);
  Result<void, SqlError> key_of(std::span<const Value> row, Row& key) const;

 private:
  std::span<const Expr> group_by_;
  const GroupContext& context_;
  std::vector<Collation> collations_;
  std::vector<std::optional<std::size_t>> direct_;
};

// Group numbers by key, in order of first appearance; every NaN is one key.
class GroupIndex {
 public:
  std::size_t find_or_add(const Row& key, bool& added);
  std::span<const Row> keys() const noexcept { return keys_; }
  // Whether group `at` has `key`, under find_or_add's equality.
  bool holds(std::size_t at, std::span<const Value> key) const { return KeyEqual{}(keys_[at], key); }

 private:
  struct KeyEqual {
    using is_transparent = void;
    bool operator()(std::span<const Value> a, std::span<const Value> b) const;
    bool operator()(const Row& a, const Row& b) const { return (*this)(std::span<const Value>(a), b); }
    bool operator()(std::span<const Value> a, const Row& b) const { return (*this)(a, std::span<const Value>(b)); }
    bool operator()(const Row& a, std::span<const Value> b) const { return (*this)(std::span<const Value>(a), b); }
  };
  std::unordered_map<Row, std::size_t, RowKeyHash, KeyEqual> index_;
  std::vector<Row> keys_;
};

// Group numbers in ascending order of their keys (NULL first, cross-type order).
std::vector<std::size_t> ascending_key_order(std::span<const Row> keys);

Result<std::vector<Group>, SqlError> group_rows(std::span<const Row> rows, std::span<const Expr> group_by,
                                                const GroupContext& context);

// A copy of `expr` with every aggregate call replaced by the literal of its
// value over `rows` (COUNT(*) by the row count).
Result<Expr, SqlError> replace_aggregates(const Expr& expr, GroupRows rows, const GroupContext& context);

// One expression for one group, evaluated on the group's first row (a row of
// NULLs for an empty group) after its aggregate calls are replaced.
Result<Value, SqlError> eval_group_expr(const Expr& expr, GroupRows rows, const GroupContext& context);

// HAVING for one group: evaluated group-wise; when a column is not found, once
// more over the group's output row (so select aliases resolve). Holds when the
// value is neither NULL, INTEGER 0 nor BOOLEAN false.
Result<bool, SqlError> eval_having(const Expr& having, std::span<const frontend::SelectItem> items, GroupRows rows,
                                   const GroupContext& context);

// The whole grouped query over `rows` (already filtered by WHERE).
Result<QueryResult, SqlError> execute_aggregation(std::span<const Row> rows, const frontend::SelectStmt& select,
                                                  const GroupContext& context);

// The groups of a grouped query as the output needs them: `eval` gives one
// expression's value for group g, `rows` the rows (at least the first) over
// which HAVING is tried again by output names.
struct GroupSource {
  std::size_t count = 0;
  std::function<Result<Value, SqlError>(const Expr&, std::size_t)> eval;
  std::function<GroupRows(std::size_t)> rows;
};

// The grouped result (select list, HAVING, DISTINCT, ORDER BY, OFFSET/LIMIT,
// names) over groups in their output order.
Result<QueryResult, SqlError> grouped_result(const GroupSource& groups, const frontend::SelectStmt& select,
                                             const GroupContext& context);

// grouped_result in two steps, for groups that come in several batches (in
// output order, batch after batch): each batch's output rows that pass
// HAVING, with their ORDER BY keys (sort_keys[i] belongs to rows[i]; none
// without ORDER BY), appended; then DISTINCT, ORDER BY, OFFSET/LIMIT and the
// names over all of them.
struct GroupedRows {
  std::vector<Row> rows;
  std::vector<Row> sort_keys;
};
Result<void, SqlError> append_grouped_rows(const GroupSource& groups, const frontend::SelectStmt& select,
                                           const GroupContext& context, GroupedRows& into);
Result<QueryResult, SqlError> finish_grouped_rows(GroupedRows grouped, const frontend::SelectStmt& select,
                                                  const GroupContext& context);
// Keeps the first `keep` of the rows in their final order (before DISTINCT,
// so only for a statement without it), sorted: rows appended after them
// and finished give the answer of all rows finished at once.
Result<void, SqlError> keep_first_grouped_rows(GroupedRows& grouped, std::size_t keep,
                                               const frontend::SelectStmt& select, const GroupContext& context);

// Whether a window call stands anywhere in the expression outside subqueries.
bool has_window_call(const Expr& expr);

// Whether a SELECT is an aggregate query: GROUP BY, HAVING, or an aggregate
// call in a select item or an ORDER BY expression.
bool is_aggregate_query(const frontend::SelectStmt& select);

}  // namespace orvanta::sql::select
