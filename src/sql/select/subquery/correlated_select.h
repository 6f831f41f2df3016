// The SELECT paths for statements whose expressions hold subqueries: the test
// that tells correlated statements from the rest, the preparation of join
// conditions, and apply_correlated, which finishes a SELECT over rows that its
// FROM items produced, answering each subquery row by row from a slot.
//
// Layer: sql/select. A statement none of whose subqueries reads the row of its
// FROM items (and none of which sits inside CASE or COALESCE, where it must
// stay lazy) runs each subquery once up front (rewrite_select_subqueries);
// every other one goes through apply_correlated. Subquery-free WHERE
// conjuncts filter the rows before any subquery runs for them.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "common/result.h"
#include "sql/frontend/query.h"
#include "sql/plan/scan.h"
#include "sql/select/subquery/correlated_items.h"
#include "sql/select/subquery/outer_binding.h"
#include "sql/select/query_result.h"
#include "sql/select/select_context.h"
#include "sql/select/select_executor.h"
#include "sql/value/sql_error.h"

namespace orvanta::sql::select {

// Runs subqueries with execute_select in `env`'s transaction, with `ctes` in
// scope; borrows both.
SubqueryExecFn subquery_exec(const SelectEnv& env, const CteMap& ctes);

// Whether some select item, WHERE, GROUP BY, HAVING, ORDER BY or join
// condition holds a subquery that reads the context's sources, or one inside
// CASE or COALESCE. Binding errors (an ambiguous outer name) are returned.
Result<bool, SqlError> select_has_correlated_subquery(const BindingContext& context,
                                                      const frontend::SelectStmt& select);

// The positions of `columns` (the scope of `context`'s sources) that `select`
// reads, its subqueries' outer references included, ascending; none when
// every column must be decoded (a wildcard, or a reference the binding
// cannot place), so that rows held for apply_correlated carry only those.
std::optional<std::vector<std::size_t>> correlated_columns_read(const BindingContext& context,
                                                                const frontend::SelectStmt& select,
                                                                std::span<const TableColumn> columns);

// Prepares the join conditions holding subqueries, in place: one that reads a
// joined row is refused ("a subquery in a JOIN condition that reads a joined
// row"); one with a subquery inside CASE or COALESCE gets slots in `lazy`;
// any other has its subqueries run once now.
Result<void, SqlError> prepare_join_conditions(const BindingContext& context, std::vector<frontend::JoinClause>& joins,
                                               CorrelatedBinding& lazy, const SubqueryExecFn& exec);

// Finishes `select` over `rows` (each of columns.size() values): WHERE, the
// select list, GROUP BY, HAVING and ORDER BY get slots (numbered after
// `items`, those a join condition already holds), the subquery-free WHERE
// conjuncts filter first, and the pipeline runs over the rows widened by one
// NULL per slot (and a row identity when some slot is volatile).
Result<QueryResult, SqlError> apply_correlated(const BindingContext& context, const SubqueryExecFn& exec,
                                               frontend::SelectStmt select, std::vector<Row> rows,
                                               std::span<const TableColumn> columns, const SelectContext& settings,
                                               std::vector<CorrelatedItem> items = {});

// Feeds every row of the statement's FROM item to the sink, in order.
using RowScan = std::function<Result<void, SqlError>(plan::RowSink&)>;

// apply_correlated for a grouped statement whose slots are all in its WHERE
// (none volatile, none answered by key tables), folded as `scan` streams the
// rows past instead of over held rows; none when not served, before any row
// is read. The WHERE must read no volatile function: its subquery-free
// conjuncts are evaluated again over the rows the scan let through.
Result<std::optional<QueryResult>, SqlError> fold_correlated(const BindingContext& context,
                                                             const SubqueryExecFn& exec,
                                                             const frontend::SelectStmt& select,
                                                             std::span<const TableColumn> columns,
                                                             const SelectContext& settings, const RowScan& scan);

}  // namespace orvanta::sql::select
