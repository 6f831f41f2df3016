// execute_grouped_select.
#include "sql/select/aggregate/group_by_select.h"

#include "sql/rows/column_map.h"
#include "sql/eval/eval_context.h"
#include "sql/frontend/expr_walk.h"
#include "sql/frontend/query.h"
#include "sql/select/aggregate/group_by.h"
#include "sql/select/row_set.h"
#include "sql/select/post_scan_pipeline.h"
#include "sql/select/row_set_cancel.h"

namespace orvanta::sql::select {
namespace {

// A subquery in the statement's own expressions (not in the relation it reads).
bool has_subquery(const frontend::SelectStmt& select) {
  // One flag is shared by every check below, and the later ones still run once it is set, so this
  // relies on contains_subquery only ever setting it and never clearing it.
  bool found = false;
  frontend::ExprIter it(select);
  for (const Expr* e = it.next(); e != nullptr && !found; e = it.next()) e->contains_subquery(found);
  if (select.offset) select.offset->contains_subquery(found);
  for (const frontend::JoinClause& join : select.joins) {
    if (join.on_clause) join.on_clause->contains_subquery(found);
  }
  return found;
}

// Looks at the select list alone: a window call in ORDER BY does not count here. Items without an
// expression are skipped.
bool select_list_has_window(const frontend::SelectStmt& select) {
  for (const frontend::SelectItem& item : select.columns) {
    const auto* e = item.expression();
    if (e && has_window_call(e->expr)) return true;
  }
  return false;
}

}  // namespace

// Both spans are indexed by absolute position, not by place in `names`. With first = 2, two names
// and three collations, names[0] gets position 2 and collations[2], while names[1] gets position 3
// and falls back to Binary. Positions are stored in 16 bits, so first + i must stay within 65535.
std::vector<TableColumn> columns_from_names(std::span<const std::string> names, std::size_t first,
                                            std::span<const Collation> collations,
                                            std::span<const std::uint32_t> answers) {
  std::vector<TableColumn> out;
  out.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    TableColumn c;
    c.name = names[i];
    c.position = static_cast<std::uint16_t>(first + i);
    c.collation = first + i < collations.size() ? collations[first + i] : Collation::Binary;
    c.answer_from = first + i < answers.size() ? answers[first + i] : kAnswerPastLastDot;
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<TableColumn> relation_columns(const NamedRelation& relation) {
  return columns_from_names(relation.columns, 0, relation.collations, relation.answers);
}

Result<TableSchema, SqlError> relation_schema(const NamedRelation& relation, std::string name) {
  std::vector<std::uint8_t> collations;
  collations.reserve(relation.collations.size());
  // The schema takes collations as bytes, so each enum value is passed by its number.
  for (Collation c : relation.collations) collations.push_back(static_cast<std::uint8_t>(c));
  return TableSchema::from_columns(std::move(name), relation.columns, collations, relation.answers);
}

Result<QueryResult, SqlError> execute_grouped_select(const NamedRelation& relation,
                                                     const frontend::SelectStmt& select, const SelectContext& context,
                                                     const SubqueryRewriteFn& subqueries) {
  const CancelFlag* cancel = context.cancel;
  const std::vector<TableColumn> columns = relation_columns(relation);
  const frontend::SelectStmt* statement = &select;
  // Declared outside the branch because `statement` may point to it until the function returns.
  frontend::SelectStmt rewritten;
  if (has_subquery(select)) {
    if (!subqueries) {
      return std::unexpected(SqlError(SqlError::Unsupported{"subqueries in a SELECT over a materialised relation"}));
    }
    rewritten = ORV_TRY(subqueries(select));
    statement = &rewritten;
  }
  // Decided on the rewritten statement, after its subqueries have been replaced.
  if (!is_aggregate_query(*statement) || select_list_has_window(*statement)) {
    const PipelineInput input{columns, statement, relation.columns.size(), context, false};
    // The pipeline takes ownership of its rows, so it gets a copy and the shared relation stays
    // intact.
    return run_select_pipeline(ORV_TRY(clone_rows_cancellable(relation.rows, cancel)), input);
  }
  const ColumnMap scope(columns);
  const GroupContext grouping{columns, scope, relation.columns.size(), context};
  // Without WHERE nothing is copied: the groups point straight into the relation's rows, which
  // must stay in place during the call.
  if (!statement->where_clause) return execute_aggregation(relation.rows, *statement, grouping);

  // Filled completely before grouping starts, since growth would move rows that groups already
  // point to.
  std::vector<Row> taken;
  eval::EvalScope eval_scope = make_eval_scope(context, &scope);
  for (std::size_t i = 0; i < relation.rows.size(); ++i) {
    ORV_CHECK(poll_cancel(cancel, i));
    // One scope serves the whole scan; only its row changes. An evaluation error ends the
    // statement at that row.
    eval_scope.row = relation.rows[i];
    const Value v =
        ORV_TRY(eval::eval_expr_in_context(*statement->where_clause, eval::EvalEnv{eval_scope, context.resolver}));
    if (row_condition_holds(v)) taken.push_back(relation.rows[i]);
  }
  ORV_CHECK(check_cancel(cancel));
  // `taken` may be empty: without GROUP BY that still forms one group, so COUNT(*) yields 0 rather
  // than no value.
  return execute_aggregation(taken, *statement, grouping);
}

}  // namespace orvanta::sql::select
