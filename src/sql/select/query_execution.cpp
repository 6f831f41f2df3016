/*
 * Carries a query from an entry point to a finished QueryResult. The run_* functions build a
 * SelectEnv from a transaction and pass it to execute_query, which either folds a lone WITH item
 * into the main SELECT or evaluates the WITH list into a CteMap. execute_query_body then runs the
 * body with that map and recurses for both sides of a set operation. Folding is optional: when
 * prepare_ctes gives none, the same query takes the evaluating path. Errors return at once, and a
 * last cancel check can still turn a finished result into an error.
 */
#include "sql/select/query_execution.h"

#include <algorithm>

#include "common/identifier.h"
#include "common/storage_error.h"
#include "sql/eval/eval_context.h"
#include "sql/frontend/expr_walk.h"
#include "sql/frontend/query.h"
#include "sql/frontend/statement.h"
#include "sql/select/subquery/cte_evaluation.h"
#include "sql/select/statement_walk.h"
#include "txn/read_txn.h"
#include "txn/write_txn.h"

namespace orvanta::sql::select {

namespace {

using frontend::QueryBody;
using frontend::QueryBodyKind;
using frontend::SelectItem;
using frontend::SelectQuery;
using frontend::SelectStmt;

SqlError unsupported(std::string what) { return SqlError::Unsupported{std::move(what)}; }

bool has_qualified(const Expr& e) {
  bool found = false;
  frontend::has_qualified_column(e, found);
  return found;
}

// The WITH body's select list as bare column names: empty for `*`, none when
// it is neither `*` nor distinct unaliased bare columns.
std::optional<std::vector<std::string>> cte_column_list(const SelectStmt& body) {
  // An empty list is an answer of its own: references_fold then sets no name list, so the column
  // names are not restricted to one.
  if (body.columns.size() == 1 && std::holds_alternative<SelectItem::AllColumns>(body.columns[0].item)) {
    return std::vector<std::string>{};
  }
  std::vector<std::string> names;
  for (const SelectItem& item : body.columns) {
    const auto* e = item.expression();
    // An alias exists only in the WITH item's output. After the fold the main query reads the base
    // table, which has no column of that name.
    if (e == nullptr || e->alias) return std::nullopt;
    const auto* c = e->expr.as<Expr::Column>();
    if (c == nullptr) return std::nullopt;
    if (std::find(names.begin(), names.end(), c->name) != names.end()) return std::nullopt;
    names.push_back(c->name);
  }
  // An empty select list must not come back as an empty vector, because the caller would read that
  // as `*`.
  if (names.empty()) return std::nullopt;
  return names;
}

// Every column reference of the reading SELECT is bare or qualified by
// `alias`, and names a listed column when there is a list.
bool references_fold(const SelectStmt& main, const std::string& alias, const std::vector<std::string>& names) {
  // One check object goes through every clause of the main query, so its result covers the select
  // list, WHERE, GROUP BY, HAVING, ORDER BY, LIMIT and OFFSET together. A new clause that can hold
  // column references has to be visited here too.
  frontend::ReferencesOnly check;
  check.table = alias;
  if (!names.empty()) check.names = names;
  auto visit = [&](const Expr& e) { frontend::references_only(e, check); };
  for (const SelectItem& item : main.columns) {
    if (const auto* e = item.expression()) visit(e->expr);
  }
  if (main.where_clause) visit(*main.where_clause);
  for (const Expr& g : main.group_by) visit(g);
  if (main.having) visit(*main.having);
  for (const auto& o : main.order_by) visit(o.expr);
  if (main.limit) visit(*main.limit);
  if (main.offset) visit(*main.offset);
  return check.result;
}

bool is_simple_cte_body(const SelectStmt& s) {
  // The fold takes only the table, WHERE and select list from the body, so a body with any other
  // listed clause is refused: `SELECT a FROM t LIMIT 5` would lose its limit. A qualified column
  // in WHERE is refused because the table takes the reader's alias, and a qualifier such as `t.`
  // would stop matching.
  return s.from && !s.from->empty() && s.joins.empty() && s.group_by.empty() && !s.distinct &&
         !s.having && !s.limit && !s.offset && s.order_by.empty() && !s.from_subquery && !s.from_args &&
         !s.from_json_table && !select_has_subquery(s) && !(s.where_clause && has_qualified(*s.where_clause));
}

Result<void, SqlError> check_query_cancel(const SelectEnv& env) {
  // Either signal is enough: the caller's cancel flag or an interruption reported by the row
  // source.
  if (is_cancelled(env.cancel) || env.source.interrupted()) {
    return std::unexpected(SqlError(StorageError::Interrupted{}));
  }
  return {};
}

}  // namespace

std::optional<QueryBody> prepare_ctes(const SelectQuery& query) {
  if (query.ctes.size() != 1 || query.recursive) return std::nullopt;
  const frontend::CteDefinition& cte = query.ctes[0];
  if (!cte.column_aliases.empty() || !cte.body.ctes.empty()) return std::nullopt;
  const SelectStmt* body = cte.body.body.as_select();
  const SelectStmt* main = query.body.as_select();
  if (body == nullptr || main == nullptr || !is_simple_cte_body(*body)) return std::nullopt;
  const auto names = cte_column_list(*body);
  if (!names) return std::nullopt;
  // The main query has to read the WITH item itself. If it names another table, the item stays
  // unfolded and goes to evaluate_ctes.
  if (!main->from || main->from->size() != cte.name.size() || !eq_ignore_ascii_case(*main->from, cte.name)) {
    return std::nullopt;
  }
  if (!main->joins.empty() || main->from_args || main->from_subquery || main->from_json_table ||
      select_has_subquery(*main)) {
    return std::nullopt;
  }
  // The base table takes the name the main query already uses. `WITH c AS (SELECT a FROM t WHERE a
  // > 1) SELECT c.a FROM c WHERE c.a < 9` becomes `SELECT c.a FROM t AS c WHERE a > 1 AND c.a <
  // 9`.
  const std::string alias = main->from_alias ? *main->from_alias : cte.name;
  if (!references_fold(*main, alias, *names)) return std::nullopt;

  // Starting from a copy of the main query keeps its grouping, ordering, LIMIT and OFFSET. When
  // only the main query has a WHERE, neither branch below runs and the copied condition stands.
  SelectStmt merged = *main;
  merged.from = body->from;
  merged.from_alias = alias;
  if (body->where_clause && main->where_clause) {
    merged.where_clause = frontend::make_binary(*body->where_clause, frontend::BinaryOperator::And, *main->where_clause);
  } else if (body->where_clause) {
    merged.where_clause = body->where_clause;
  }
  // A `*` in the main query means the columns of the WITH body, not those of the base table, so
  // both lists are needed here.
  merged.columns = frontend::collect_items(main->columns, body->columns);
  QueryBody out;
  out.node = std::move(merged);
  return out;
}

std::optional<SelectStmt> fold_lone_derived_table(const SelectStmt& select) {
  if (!select.from_subquery || select.from_subquery->lateral || select.from_subquery->alias.empty() ||
      !select.joins.empty()) {
    return std::nullopt;
  }
  // The derived query read as the lone WITH item of its alias's name.
  SelectQuery query;
  frontend::CteDefinition item;
  item.name = ascii_lowercase(select.from_subquery->alias).to_string();
  item.body = *select.from_subquery->query;
  query.ctes.push_back(std::move(item));
  // The copy drops from_subquery and reads the alias as a table name, because prepare_ctes refuses
  // a main query that still has a derived table. The input statement stays unchanged for the
  // caller when nothing folds.
  SelectStmt main = select;
  main.from_subquery.reset();
  main.from = select.from_subquery->alias;
  main.from_alias = select.from_subquery->alias;
  query.body.node = std::move(main);
  std::optional<QueryBody> folded = prepare_ctes(query);
  if (!folded || folded->as_select() == nullptr) return std::nullopt;
  return std::move(*folded->as_select());
}

Result<QueryResult, SqlError> execute_query_body(const SelectEnv& env, const QueryBody& body, const CteMap& ctes) {
  switch (body.kind()) {
    case QueryBodyKind::Select: return execute_select(env, *body.as_select(), ctes);
    case QueryBodyKind::Compound: {
      const frontend::CompoundSelect& compound = *body.as_compound();
      QueryResult left = ORV_TRY(execute_query_body(env, *compound.left, ctes));
      QueryResult right = ORV_TRY(execute_query_body(env, *compound.right, ctes));
      // This must come before the next statement, which moves `left` away, since it reads the
      // column count from it.
      const OutputForms forms = query_output_forms(*compound.left, left.columns.size(), from_columns_of(env, ctes));
      return execute_compound(compound, std::move(left), std::move(right), env.cancel, forms);
    }
    default:
      // The read form is tested first, so a read query gets the message about the write
      // transaction. The second message is left for a write without a runner.
      if (env.form == TxnForm::Read) {
        return std::unexpected(unsupported("DML CTE bodies require an active write transaction"));
      }
      if (env.dml != nullptr) return env.dml->run(env, body, ctes);
      return std::unexpected(unsupported("data-modifying WITH queries"));
  }
}

Result<QueryResult, SqlError> execute_query(const SelectEnv& env, const SelectQuery& query, const CteMap& ctes) {
  if (query.ctes.empty()) return execute_query_body(env, query.body, ctes);
  // The folded body runs against the enclosing `ctes`, since folding materialises nothing new.
  if (auto merged = prepare_ctes(query)) return execute_query_body(env, *merged, ctes);
  for (const frontend::CteDefinition& cte : query.ctes) {
    // This relies on the order of QueryBodyKind: Select and Compound must not come after Compound,
    // and the data-modifying kinds must.
    if (cte.body.body.kind() <= QueryBodyKind::Compound) continue;
    if (env.form == TxnForm::Read) {
      return std::unexpected(unsupported("DML CTE bodies require an active write transaction"));
    }
    if (query.recursive || env.dml != nullptr) break;  // evaluate_ctes refuses a recursive list
    return std::unexpected(unsupported("data-modifying WITH queries"));
  }
  const CteMap map = ORV_TRY(evaluate_ctes(env, query, ctes));
  return execute_query_body(env, query.body, map);
}

namespace {

// Runs the query, then fails it if it was cancelled meanwhile.
Result<QueryResult, SqlError> execute_then_check_cancel(const SelectEnv& env, const SelectQuery& query) {
  // A top-level query starts with no enclosing WITH results.
  QueryResult out = ORV_TRY(execute_query(env, query, {}));
  ORV_CHECK(check_query_cancel(env));
  return out;
}

}  // namespace

Result<QueryResult, SqlError> run_read_query(ReadTxn& txn, const catalog::Catalog& catalog,
                                             const SelectQuery& query) {
  // Refuses before a source is opened, so no earlier item of the list runs first.
  for (const frontend::CteDefinition& cte : query.ctes) {
    if (cte.body.body.kind() > QueryBodyKind::Compound) {
      return std::unexpected(unsupported("DML CTE bodies require an active write transaction"));
    }
  }
  plan::ReadSource source(txn);
  const SelectEnv env{source, catalog, TxnForm::Read, token_flag(txn.cancel_token), txn.cancel_token};
  return execute_then_check_cancel(env, query);
}

Result<QueryResult, SqlError> run_write_query(WriteTxn& txn, const catalog::Catalog& catalog,
                                              const SelectQuery& query, const DmlBodyRunner* dml) {
  plan::WriteSource source(txn);
  const SelectEnv env{source, catalog, TxnForm::Write, token_flag(txn.cancel_token), txn.cancel_token, dml};
  return execute_then_check_cancel(env, query);
}

Result<QueryResult, SqlError> run_write_query_with_params(WriteTxn& txn, const catalog::Catalog& catalog,
                                                          const SelectQuery& query, std::span<const Value> params) {
  if (params.empty()) return run_write_query(txn, catalog, query);
  eval::StatementCells cells;
  cells.clock = eval::statement_clock();
  cells.start = eval::statement_start();
  cells.session_zone = eval::current_session_zone();
  cells.params = params;
  // The guard is declared after `cells` and is therefore destroyed first, while `cells` still
  // exists. It stays in scope until run_write_query has returned.
  eval::StatementCellsGuard guard;
  ORV_CHECK(guard.activate(cells));
  return run_write_query(txn, catalog, query);
}

}  // namespace orvanta::sql::select
