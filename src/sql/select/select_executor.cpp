/*
 * Routes a SELECT to the code that can answer it. execute_select tests the kinds of FROM in a
 * fixed order; a step that rewrites the statement hands the new one back to execute_select, so the
 * tests start again from the top. A lone materialised relation ends in select_over_relation and a
 * base table in select_from_table, which tries narrow routes first and otherwise scans into a sink
 * or into the pipeline. The environment and the map of bound relations travel down through these
 * calls; a step that binds more names works on its own copy of the map.
 */
#include "sql/select/select_executor.h"

#include "common/identifier.h"
#include "common/internal_error.h"
#include "common/storage_error.h"
#include "sql/catalog/catalog.h"
#include "sql/frontend/expr_walk.h"
#include "sql/frontend/parse_sql.h"
#include "sql/frontend/query.h"
#include "sql/frontend/statement.h"
#include "sql/plan/access_path.h"
#include "sql/plan/plan_support.h"
#include "sql/plan/ann_topk_plan.h"
#include "sql/plan/scan.h"
#include "sql/plan/select_shape.h"
#include "sql/plan/single_table_select.h"
#include "sql/plan/view_merge.h"
#include "sql/select/vector/ann_topk_scan.h"
#include "sql/select/columns_read.h"
#include "sql/select/from_source.h"
#include "sql/select/subquery/correlated_select.h"
#include "sql/select/subquery/cte_stop_rule.h"
#include "sql/select/fused/fts_fused_scan.h"
#include "sql/select/fused/fused_select.h"
#include "sql/select/aggregate/group_fold.h"
#include "sql/select/aggregate/group_by_select.h"
#include "sql/select/join/join_select.h"
#include "sql/select/join/lateral_join.h"
#include "sql/select/join/one_table_conditions.h"
#include "sql/select/output_columns.h"
#include "sql/select/post_scan_pipeline.h"
#include "sql/select/query_execution.h"
#include "sql/select/row_set.h"
#include "sql/select/select_table_scan.h"
#include "sql/select/spill/spill_distinct_sink.h"
#include "sql/select/spill/spill_group_sink.h"
#include "sql/select/spill/spill_partition_sink.h"
#include "sql/select/spill/spill_sort_sink.h"
#include "sql/select/spill/spill_window_sink.h"
#include "sql/select/spill/statement_memory.h"
#include "sql/select/statement_walk.h"
#include "sql/select/subquery/subquery_rewrite.h"
#include "sql/select/table_function.h"
#include "sql/select/top_k_sink.h"
#include "sql/select/vector/vector_topk_scan.h"
#include "sql/select/view_relation.h"
#include "sql/select/window/row_window.h"
#include "sql/rows/table_schema.h"
#include "txn/read_txn.h"

namespace orvanta::sql::select {

namespace {

using frontend::SelectStmt;

SqlError executor_unsupported(std::string what) { return SqlError::Unsupported{std::move(what)}; }

// Two signals stop a statement, its own cancel flag and the row source's interrupt, and both come
// out as the same Interrupted error. The table routes call it after a scan and before the scanned
// rows are used.
Result<void, SqlError> executor_check_cancel(const SelectEnv& env) {
  if (is_cancelled(env.cancel) || env.source.interrupted()) {
    return std::unexpected(SqlError(StorageError::Interrupted{}));
  }
  return {};
}

// A result computed while a cancel arrived is turned into Interrupted here. An error already in
// `r` is returned as it is, so a cancel never hides it.
Result<QueryResult, SqlError> finished(const SelectEnv& env, Result<QueryResult, SqlError> r) {
  if (r) ORV_CHECK(executor_check_cancel(env));
  return r;
}

// A SELECT over one materialised relation: the grouped path, which runs
// plain statements through the pipeline.
Result<QueryResult, SqlError> select_over_relation(const SelectEnv& env, const NamedRelation& relation,
                                                   const SelectStmt& select, const CteMap& ctes) {
  SelectContext context;
  context.cancel = env.cancel;
  // Without subqueries no scope has to be built, and the statement goes straight to the grouped
  // path.
  if (!select_has_subquery(select)) return finished(env, execute_grouped_select(relation, select, context));
  const std::vector<TableColumn> columns = relation_columns(relation);
  const std::vector<FromSource> sources = new_table_scope(*select.from, select.from_alias, columns);
  const BindingContext binding{env.catalog, &ctes, sources, env.cancel, env.token};
  const SubqueryExecFn exec = subquery_exec(env, ctes);
  if (ORV_TRY(select_has_correlated_subquery(binding, select))) {
    // The relation may be shared with other readers and is const here, while apply_correlated
    // takes its rows over; hence the copy, which can itself be cancelled.
    std::vector<Row> rows = ORV_TRY(clone_rows_cancellable(relation.rows, env.cancel));
    return finished(env, apply_correlated(binding, exec, select, std::move(rows), columns, context));
  }
  // No subquery depends on the outer row at this point, so they can be rewritten out of the
  // statement before any row is read.
  const SelectStmt rewritten = ORV_TRY(rewrite_select_subqueries(select, rewrite_through(exec)));
  return finished(env, execute_grouped_select(relation, rewritten, context));
}

// A base table whose subqueries read its rows: the rows the subquery-free
// WHERE conjuncts let through, then apply_correlated.
Result<QueryResult, SqlError> correlated_table_select(const SelectEnv& env, const TableSchema& table,
                                                      const SelectStmt& select, const BindingContext& binding,
                                                      const SubqueryExecFn& exec) {
  // Sorts the AND terms by whether they hold a subquery: `a > 1 AND b = (SELECT ...)` puts `a > 1`
  // in `plain`, which the scan can test, and the other term in `with_subqueries`.
  std::vector<Expr> plain;
  std::vector<Expr> with_subqueries;
  if (select.where_clause) {
    for (const Expr* conjunct : plan::split_conjuncts(*select.where_clause)) {
      (frontend::contains_subquery(*conjunct) ? with_subqueries : plain).push_back(*conjunct);
    }
  }
  // The scan statement carries neither LIMIT nor grouping nor ORDER BY. The subquery terms have
  // yet to drop rows, so a LIMIT 5 applied here would count rows that do not belong to the answer.
  SelectStmt scan;
  scan.columns.push_back(frontend::SelectItem{frontend::SelectItem::AllColumns{}});
  scan.from = select.from;
  scan.from_alias = select.from_alias;
  scan.where_clause = conjoin(plain);
  TableScanRequest request;
  request.allow_inverted = env.form == TxnForm::Read;
  request.cancel = env.cancel;
  // The rows are held until every subquery has run: only the columns read.
  const std::optional<std::vector<std::size_t>> read = correlated_columns_read(binding, select, table.columns);
  // The request borrows the list in `read`, which therefore has to live until the last scan made
  // with this request.
  if (read) request.columns = *read;
  SelectContext context;
  context.cancel = env.cancel;
  std::optional<std::string> volatile_call;
  if (select.where_clause) frontend::contains_volatile_function(*select.where_clause, volatile_call);
  // The fold is tried only when WHERE calls no volatile function. A fold that declines is followed
  // by the scan further down, and a volatile call could then answer differently for the same row.
  if (!volatile_call) {
    const RowScan scan_rows = [&](plan::RowSink& sink) -> Result<void, SqlError> {
      // Each call scans with its own copy of the request, so `request` itself stays without a sink
      // for the scan below, which must return its rows.
      TableScanRequest streamed = request;
      streamed.sink = &sink;
      ORV_CHECK(scan_table_for_select(env.source, table, scan, streamed));
      return executor_check_cancel(env);
    };
    auto folded = fold_correlated(binding, exec, select, table.columns, context, scan_rows);
    // Three outcomes: an error ends the statement, a value is the finished answer, and an empty
    // optional means the fold does not fit and the rows are collected instead.
    if (!folded) return std::unexpected(std::move(folded.error()));
    if (*folded) return finished(env, std::move(**folded));
  }
  plan::ScanRows scanned = ORV_TRY(scan_table_for_select(env.source, table, scan, request));
  ORV_CHECK(executor_check_cancel(env));
  SelectStmt rest = select;
  // When the scan has applied its WHERE, only the subquery terms are left to test. Otherwise the
  // whole clause stays, so that the plain terms are tested later and not lost.
  if (scanned.where_applied) rest.where_clause = conjoin(std::move(with_subqueries));
  return finished(env, apply_correlated(binding, exec, std::move(rest), std::move(scanned.rows), table.columns,
                                        context));
}

// Binds the rows of `derived` under the synthetic name of FROM item `k`.
Result<void, SqlError> name_from_item(const SelectEnv& env, const frontend::DerivedTable& derived, std::size_t k,
                                    const CteMap& ctes, CteMap& extended) {
  // The query runs against `ctes`, not `extended`, so one derived table cannot see the synthetic
  // names given to its neighbours.
  QueryResult rows = ORV_TRY(execute_query(env, *derived.query, ctes));
  auto relation = std::make_shared<NamedRelation>();
  // Described over the catalog and the bound relations, so that a star over a
  // join keeps its columns' forms too.
  OutputForms forms = query_output_forms_scoped(env.catalog, ctes, *derived.query, rows.columns.size());
  relation->collations = std::move(forms.collations);
  relation->answers = std::move(forms.answers);
  // Names and rows are moved out of the result only now, after the column count was taken from it
  // for the output forms.
  relation->columns = std::move(rows.columns);
  relation->rows = std::move(rows.rows);
  extended[synthetic_from_name(k)] = std::move(relation);
  return {};
}

// An absent alias is stored as an empty string; turning it into none keeps the rewritten FROM item
// from being given an empty name.
std::optional<std::string> derived_alias(const frontend::DerivedTable& derived) {
  if (derived.alias.empty()) return std::nullopt;
  return derived.alias;
}

// A lone derived table whose rows the statement passes on one for one, in
// the derived table's order, then cuts with LIMIT / OFFSET: the same cut
// made inside the derived query, so that it holds only the rows kept (its
// sort or ranking stops there) instead of every row. None when the
// statement filters, groups, orders, dedups or runs subqueries, or the
// derived query cuts its rows itself.
std::optional<SelectStmt> with_cut_inside(const SelectStmt& select) {
  // Any of these clauses changes which rows the cut counts. With `SELECT a FROM (SELECT a FROM t
  // ORDER BY a) d WHERE a > 3 LIMIT 2`, a cut made inside would keep the two smallest values and
  // then filter them, perhaps leaving none. LATERAL items and joins are left alone too.
  if ((!select.limit && !select.offset) || !select.from_subquery || select.from_subquery->lateral ||
      !select.joins.empty() || select.where_clause || !select.group_by.empty() || select.having ||
      select.distinct || !select.order_by.empty() || choose_pipeline_road(select) != PipelineRoad::Plain ||
      select_has_subquery(select)) {
    return std::nullopt;
  }
  for (const std::optional<Expr>* e : {&select.limit, &select.offset}) {
    // The counts move into another query's scope, and a constant means the same in both.
    if (*e && !plan::expr_is_constant(**e)) return std::nullopt;
  }
  const frontend::QueryBody& body = select.from_subquery->query->body;
  const frontend::SelectStmt* inner = body.as_select();
  const frontend::CompoundSelect* compound = body.as_compound();
  // Both fields of the inner query are overwritten below. An inner OFFSET 5 under an outer LIMIT 3
  // would be replaced by the outer statement's missing OFFSET, and the wrong three rows would come
  // back. A body that is neither a plain nor a compound select declines as well.
  if (inner != nullptr ? (inner->limit || inner->offset)
                       : (compound == nullptr || compound->limit || compound->offset)) {
    return std::nullopt;
  }
  SelectStmt rewritten = select;
  frontend::QueryBody& cut = rewritten.from_subquery->query->body;
  std::optional<Expr>& limit = inner != nullptr ? cut.as_select()->limit : cut.as_compound()->limit;
  std::optional<Expr>& offset = inner != nullptr ? cut.as_select()->offset : cut.as_compound()->offset;
  limit = std::move(rewritten.limit);
  offset = std::move(rewritten.offset);
  // A moved-from optional still holds a value, so both are cleared explicitly. That removes the
  // outer cut and also ends the recursion in execute_with_derived_tables, since a statement
  // without LIMIT and OFFSET is declined at the first test.
  rewritten.limit.reset();
  rewritten.offset.reset();
  return rewritten;
}

// Derived tables among the FROM items: each is materialised and bound under
// its synthetic name, and the rewritten statement reads those names.
Result<QueryResult, SqlError> execute_with_derived_tables(const SelectEnv& env, const SelectStmt& select,
                                                  const CteMap& ctes) {
  // Goes one level deep at most: the statement that comes back has no cut left to move.
  if (std::optional<SelectStmt> cut = with_cut_inside(select)) return execute_with_derived_tables(env, *cut, ctes);
  bool lateral = false;
  for (const frontend::JoinClause& join : select.joins) lateral = lateral || (join.subquery && join.subquery->lateral);
  // A LATERAL first item has nothing to its left to read: alone it runs as a
  // plain derived table.
  if (lateral && select.from_subquery && select.from_subquery->lateral) {
    return std::unexpected(executor_unsupported("LATERAL is not allowed as the first FROM item"));
  }
  // Names are added to this copy only; the caller's map keeps its contents.
  CteMap extended = ctes;
  SelectStmt rewritten = select;
  if (select.from_subquery) {
    ORV_CHECK(name_from_item(env, *select.from_subquery, 0, ctes, extended));
    rewritten.from_subquery.reset();
    rewritten.from = synthetic_from_name(0);
    rewritten.from_alias = derived_alias(*select.from_subquery);
  }
  // FROM items are numbered from 0 with the first item, so join k - 1 is item k. In `FROM t JOIN
  // (...) a JOIN (...) b` the derived tables get the names of items 1 and 2, and item 0 stays the
  // table t.
  for (std::size_t k = 1; k <= select.joins.size(); ++k) {
    frontend::JoinClause& join = rewritten.joins[k - 1];
    // A LATERAL item depends on the rows to its left and cannot be materialised once up front; it
    // stays in the statement for execute_lateral_from.
    if (!join.subquery || join.subquery->lateral) continue;
    ORV_CHECK(name_from_item(env, *join.subquery, k, ctes, extended));
    join.table.name = synthetic_from_name(k);
    join.table.alias = derived_alias(*join.subquery);
    join.subquery.reset();
  }
  if (lateral) return finished(env, execute_lateral_from(env, rewritten, extended));
  // With no LATERAL join, every derived table in FROM has become a name by now, so execute_select
  // does not come back here for this statement.
  return execute_select(env, rewritten, extended);
}

bool has_derived_table(const SelectStmt& select) {
  if (select.from_subquery) return true;
  for (const frontend::JoinClause& join : select.joins) {
    if (join.subquery) return true;
  }
  return false;
}

const Expr* where_of(const SelectStmt& s) { return s.where_clause ? &*s.where_clause : nullptr; }

// SELECT * with nothing left for the pipeline to do: the scanned rows are the
// result.
bool rows_pass_through(const SelectStmt& s, bool where_applied) {
  // An unapplied WHERE fails the test because the rows still need filtering, and a list such as
  // `*, a` fails on its item count.
  return s.columns.size() == 1 && std::holds_alternative<frontend::SelectItem::AllColumns>(s.columns[0].item) &&
         (where_applied || !s.where_clause) && s.order_by.empty() && !s.distinct && !s.limit && !s.offset &&
         s.group_by.empty() && !s.having;
}

// The one-table routes over a base table.
Result<QueryResult, SqlError> select_from_table(const SelectEnv& env, const TableSchema& table,
                                                const SelectStmt& select) {
  // From here to the fused select, each route gives a finished result, an error, or none when it
  // does not fit; none moves on to the next. When two routes could serve, the earlier one wins.
  if (auto counted = ORV_TRY(plan::count_star_from_catalog(select, env.source, table.name, env.cancel))) {
    return finished(env, std::move(*counted));
  }
  // The ANN route needs a read transaction without an overlay. With another kind of source, or
  // with an overlay present, the statement can still take the vector top-k route below, which
  // accepts any source.
  if (auto* read = dynamic_cast<plan::ReadSource*>(&env.source); read != nullptr && !read->txn().overlay) {
    if (auto ann = ORV_TRY(plan::plan_ann_topk(select, table))) {
      return finished(env, ann_topk_scan(env.source, read->txn(), env.catalog.extensions(), table, select,
                                         *ann, env.cancel));
    }
  }
  if (auto topk = ORV_TRY(plan::plan_vector_topk_shape(select, table))) {
    return finished(env, vector_topk_scan(env.source, table, select, *topk, env.cancel));
  }
  if (env.form == TxnForm::Read) {
    if (auto ranked = ORV_TRY(fused_fts_ranked_topk(env.source, table, select, env.cancel))) {
      return finished(env, std::move(*ranked));
    }
    if (auto matched = ORV_TRY(fused_fts_match_scan(env.source, table, select, env.cancel))) {
      return finished(env, std::move(*matched));
    }
  }
  if (auto projected = ORV_TRY(plan::plain_projection_scan(select, table, env.source, env.cancel))) {
    // With no rows nothing is evaluated, and a column name that does not resolve would pass
    // unnoticed; the names are checked separately so that an empty table reports it too.
    if (projected->rows.empty()) {
      ORV_CHECK(check_names_without_rows(columns_pipeline_input(table.columns, select, env.cancel, false)));
    }
    return finished(env, std::move(*projected));
  }
  // ORDER BY the key descending over a path walked backward stops at LIMIT
  // itself: the fused top-k would read every row.
  const bool walks_back = key_descending_serves_order_by(select, table) &&
                          plan::path_walks_back(env.source, table,
                                                plan::plan_access_path(table, where_of(select), env.form == TxnForm::Read),
                                                where_of(select));
  // Written by run_fused_select when it gives up over too many groups, and read when the fold's
  // budget is chosen. It stays false when the fused select is not tried.
  bool fused_groups_over = false;
  if (!walks_back) {
    if (auto fused = ORV_TRY(run_fused_select(env.source, table, select, env.cancel, env.form == TxnForm::Read,
                                              &fused_groups_over))) {
      return finished(env, std::move(*fused));
    }
  }
  TableScanRequest request;
  request.descending = key_descending_serves_order_by(select, table);
  // A row limit and a sink are never combined: every sink below is chosen only when this is none,
  // because a fold or a sort has to see all the rows.
  request.row_limit = request.descending ? descending_row_limit(select) : scan_row_limit(select, table);
  request.key_order = !request.descending && !select.order_by.empty() && key_order_serves_order_by(select, table);
  request.allow_inverted = env.form == TxnForm::Read;
  request.cancel = env.cancel;
  const std::optional<std::vector<std::size_t>> read = columns_read_by(select, table);
  // Borrowed again: `read` must outlive both scans that can be made with this request.
  if (read) request.columns = std::span<const std::size_t>(*read);
  // Declares WHERE as applied, since sinks are fed rows the scan has already filtered. The checks
  // after the scans hold the scan to that.
  const PipelineInput top_k_input = columns_pipeline_input(table.columns, select, env.cancel, true);
  if (std::unique_ptr<GroupFold> fold = request.row_limit ? nullptr : GroupFold::prepare(top_k_input)) {
    std::optional<FoldWithinBudget> bounded;
    request.sink = fold.get();
    // Groups the fused grouping found too many to hold go straight to the
    // sorted road (a budget of 0 stops the fold at its first row).
    if (spillable_grouping(top_k_input)) {
      request.sink = &bounded.emplace(*fold, fused_groups_over ? 0 : statement_memory_budget());
    }
    const plan::ScanRows scanned = ORV_TRY(scan_table_for_select(env.source, table, select, request));
    // Rows already folded into groups cannot be filtered afterwards, so an unapplied WHERE here
    // means a broken promise of the scan and not a case to recover from.
    if (select.where_clause && !scanned.where_applied) unreachable("a folded scan left WHERE unapplied");
    ORV_CHECK(executor_check_cancel(env));
    // Without `bounded` the grouping cannot spill, and the fold's answer stands however many
    // groups it holds. With it, the answer counts only if the budget was kept.
    if (!bounded || !bounded->over()) return finished(env, fold->finish());
    // Too many groups to hold: the same snapshot again, in group-key order.
    fold.reset();
    // The fold is released first, so its groups are not held in memory beside this sink, which
    // gets a full budget of its own. The request must be pointed at the new sink before the next
    // scan, as the old one wraps the released fold.
    SpillGroupSink sorted(top_k_input, statement_memory_budget());
    request.sink = &sorted;
    ORV_CHECK(scan_table_for_select(env.source, table, select, request));
    ORV_CHECK(executor_check_cancel(env));
    return finished(env, sorted.finish());
  }
  const std::optional<std::size_t> top_k = request.row_limit ? std::nullopt : streamable_top_k(top_k_input);
  // At most one of these five is filled. They live at function level because the request keeps a
  // bare pointer to the chosen one during the scan, and its rows are collected afterwards.
  std::optional<TopKSink> sink;
  std::optional<SpillSortSink> spill;
  std::optional<SpillRankingSink> ranking;
  std::optional<SpillPartitionSink> partitions;
  std::optional<SpillDistinctSink> distinct;
  // A LIMIT small enough to hold keeps just its best rows in memory; a larger one falls through to
  // the sinks that can spill.
  if (top_k && *top_k <= kLargestHeldTopK) {
    request.sink = &sink.emplace(top_k_input, *top_k);
  } else if (!request.row_limit && !request.descending) {
    // Every row is sorted (or a top-k too large to keep): within the budget.
    // A window's own sort serves whatever order the scan gives.
    if (const std::optional<RowWindow> window = request.key_order ? std::nullopt : spillable_order_by(top_k_input)) {
      request.sink = &spill.emplace(top_k_input, *window, statement_memory_budget());
    } else if (std::optional<SpillRankingPlan> plan = spillable_ranking(top_k_input)) {
      request.sink = &ranking.emplace(top_k_input, std::move(*plan), statement_memory_budget());
    } else if (std::optional<SpillPartitionPlan> plan = spillable_partitions(top_k_input)) {
      request.sink = &partitions.emplace(top_k_input, std::move(*plan), statement_memory_budget());
    }
  }
  // DISTINCT keeps the first row of each kind, in the order the scan gives.
  if (!request.sink && !request.row_limit) {
    // Reached only when no sink was chosen above, so a DISTINCT that also needs a sort or a window
    // is not sent here once one of those sinks has taken the rows.
    if (const std::optional<SpillDistinctPlan> plan = spillable_distinct(top_k_input)) {
      request.sink = &distinct.emplace(top_k_input, *plan, statement_memory_budget());
    }
  }
  plan::ScanRows scanned = ORV_TRY(scan_table_for_select(env.source, table, select, request));
  // The kept rows replace the scan's own list and go on through the pipeline like rows scanned
  // without a sink.
  if (sink) scanned.rows = sink->take();
  // A sort that spilled finishes the whole answer itself. One that stayed within its budget hands
  // its rows back, and the pipeline treats them as an ordinary scan result. The ranking and
  // partition sinks below follow the same pattern.
  if (spill) {
    if (select.where_clause && !scanned.where_applied) unreachable("a sorting scan left WHERE unapplied");
    ORV_CHECK(executor_check_cancel(env));
    if (spill->spilled()) return finished(env, spill->finish());
    scanned.rows = spill->take_rows();
  }
  if (ranking) {
    if (select.where_clause && !scanned.where_applied) unreachable("a ranking scan left WHERE unapplied");
    ORV_CHECK(executor_check_cancel(env));
    if (ranking->spilled()) return finished(env, ranking->finish());
    scanned.rows = ranking->take_rows();
  }
  if (partitions) {
    if (select.where_clause && !scanned.where_applied) unreachable("a window scan left WHERE unapplied");
    ORV_CHECK(executor_check_cancel(env));
    if (partitions->spilled()) return finished(env, partitions->finish());
    scanned.rows = partitions->take_rows();
  }
  if (distinct) {
    if (select.where_clause && !scanned.where_applied) unreachable("a distinct scan left WHERE unapplied");
    ORV_CHECK(executor_check_cancel(env));
    // An empty sink gives no answer of its own: the statement goes on to the pipeline with no
    // rows, as any other empty scan does.
    if (!distinct->empty()) return finished(env, distinct->finish());
  }
  ORV_CHECK(executor_check_cancel(env));
  if (rows_pass_through(select, scanned.where_applied)) {
    if (scanned.rows.empty()) {
      ORV_CHECK(check_names_without_rows(columns_pipeline_input(table.columns, select, env.cancel, true)));
    }
    QueryResult out;
    // The star stands for the table's columns in schema order, so the names are taken from there.
    out.columns.reserve(table.columns.size());
    for (const TableColumn& c : table.columns) out.columns.push_back(c.name);
    out.rows = std::move(scanned.rows);
    return out;
  }
  PipelineInput input = columns_pipeline_input(table.columns, select, env.cancel, scanned.where_applied);
  // The window sinks hand back rows that fit in the scan's order.
  input.rows_ordered =
      !sink && !spill && (scanned.key_descending || (scanned.key_order && key_order_serves_order_by(select, table)));
  return finished(env, run_select_pipeline(std::move(scanned.rows), input));
}

// The rows a SELECT over one FROM item takes when it takes the first ones
// in the item's order and looks at no others: LIMIT + OFFSET under a plain
// select list, no WHERE, join, grouping, DISTINCT or ORDER BY, and counts
// that are constants.
std::optional<std::uint64_t> rows_taken_in_order(const SelectStmt& select) {
  if (!select.limit || select.where_clause || !select.joins.empty() || !select.group_by.empty() || select.having ||
      select.distinct || !select.order_by.empty() || choose_pipeline_road(select) != PipelineRoad::Plain) {
    return std::nullopt;
  }
  for (const std::optional<Expr>* e : {&select.limit, &select.offset}) {
    if (*e && !plan::expr_is_constant(**e)) return std::nullopt;
  }
  // An empty context is enough, as the counts were just found to be constant. LIMIT 10 OFFSET 5
  // asks for 15 rows, because the five skipped ones must be produced too.
  SelectContext context;
  const auto window = eval_row_window(select, context);
  if (!window) return std::nullopt;  // the reader reports the error
  return window->ordered_rows();
}

// A view read as the only FROM item: merged into the statement when it is a
// plain star-select of one table, else materialised and read as a relation.
Result<QueryResult, SqlError> select_from_view(const SelectEnv& env, const catalog::ViewDef& view,
                                               const SelectStmt& select, const CteMap& ctes) {
  const frontend::Statement parsed = ORV_TRY(frontend::parse_statement(view.sql, true));
  // The callback tells the merge which names the statement has bound. If a view reads table t and
  // the statement has its own `WITH t`, a merged `t` would be resolved to the WITH item, since
  // execute_select looks there first.
  const auto merged = plan::merge_simple_view(select, env.catalog, view, parsed,
                                              [&ctes](std::string_view name) { return ctes.contains(name); });
  if (merged) return execute_select(env, *merged, ctes);
  // The view's query is not given `ctes`, so the statement's WITH items cannot change what the
  // view means. The row count lets it stop early when only its first rows are wanted.
  const SharedRelation relation = ORV_TRY(run_view_query(env, view, rows_taken_in_order(select)));
  return select_over_relation(env, *relation, select, ctes);
}

}  // namespace

FromColumnsFn from_columns_of(const SelectEnv& env, const CteMap& ctes) {
  // Captures both arguments by reference: the returned function must not outlive `env` or `ctes`.
  return [&env, &ctes](const SelectStmt& select) -> std::optional<std::vector<TableColumn>> {
    if (!select.from || select.from_subquery || select.from_args || !select.joins.empty()) return std::nullopt;
    const LoweredName name = ascii_lowercase(*select.from);
    // Bound relations are looked up before the catalog, in the same order as in execute_select, so
    // a WITH item hides a table of the same name. A name found in neither place, such as a view's,
    // gives none.
    if (SharedRelation bound = find_relation(ctes, name.view())) {
      return relation_columns(*bound);
    }
    if (const TableSchema* table = env.catalog.lookup_table(name.view())) return table->columns;
    return std::nullopt;
  };
}

Result<QueryResult, SqlError> select_without_from(const SelectStmt& select, const CancelFlag* cancel) {
  // One row without columns stands in for the missing FROM: `SELECT 1` gives one row, and `SELECT
  // 1 WHERE false` gives none because the pipeline still has to apply WHERE.
  std::vector<Row> rows(1);
  return run_select_pipeline(std::move(rows), columns_pipeline_input({}, select, cancel, false));
}

Result<QueryResult, SqlError> execute_select(const SelectEnv& env, const SelectStmt& select,
                                             const CteMap& ctes) {
  // Rejected before anything runs, so a statement with this unsupported form does no work first.
  for (const frontend::JoinClause& join : select.joins) {
    if (join.table.args) {
      return std::unexpected(executor_unsupported("table function on the right side of JOIN: " + join.table.name));
    }
  }
  ORV_CHECK(executor_check_cancel(env));
  // A reader of a recursive item whose rows were drawn while the item's
  // rounds ran (cte_stop_rule.h): its answer is the one kept then.
  if (!ctes.empty() && ctes.begin()->first.starts_with('\x01')) {
    if (SharedRelation kept = find_relation(ctes, reader_answer_key(select))) {
      QueryResult out;
      out.columns = kept->columns;
      out.rows = ORV_TRY(clone_rows_cancellable(kept->rows, env.cancel));
      return out;
    }
  }
  const bool has_from = (select.from && !select.from->empty()) || select.from_subquery || select.from_json_table;
  if (!has_from) {
    if (!select_has_subquery(select)) return finished(env, select_without_from(select, env.cancel));
    const BindingContext binding{env.catalog, &ctes, {}, env.cancel, env.token};
    SelectContext context;
    context.cancel = env.cancel;
    // The same single empty row as in select_without_from, here with an empty scope, so that the
    // subqueries find no outer columns.
    return finished(env, apply_correlated(binding, subquery_exec(env, ctes), select, std::vector<Row>(1), {}, context));
  }
  if (select.from_args || select.from_json_table) {
    // Starts over with the rewritten statement and its own map of relations; none lets the tests
    // below go on with the statement as written.
    if (auto rewrite = ORV_TRY(eval_table_function(env, select, ctes))) {
      return execute_select(env, rewrite->select, rewrite->ctes);
    }
  }
  // This rewrite and the next start again from the top, so each must decline its own output;
  // otherwise the recursion would not end.
  if (auto pushed = push_one_table_conditions(env.catalog, select, &ctes)) return execute_select(env, *pushed, ctes);
  if (std::optional<SelectStmt> folded = fold_lone_derived_table(select)) return execute_select(env, *folded, ctes);
  // Has to come before the join test: derived tables among the joins are turned into names first.
  if (has_derived_table(select)) return execute_with_derived_tables(env, select, ctes);
  if (!select.joins.empty()) return finished(env, execute_join_scan(env, select, ctes));

  // The name is resolved in a fixed order: bound relation, system relation, view, table. `WITH t
  // AS (...) SELECT * FROM t` therefore reads the WITH item even when a table t exists. The
  // spelling as written is kept for the view lookup and the error.
  const std::string& written = *select.from;
  const LoweredName name = ascii_lowercase(written);
  if (SharedRelation bound = find_relation(ctes, name.view())) return select_over_relation(env, *bound, select, ctes);
  if (SharedRelation system = ORV_TRY(system_relation(env.catalog, name.view(), env.token))) {
    return select_over_relation(env, *system, select, ctes);
  }
  if (const catalog::ViewDef* view = env.catalog.lookup_view(written)) {
    return select_from_view(env, *view, select, ctes);
  }
  const TableSchema* found = env.catalog.lookup_table(name.view());
  if (found == nullptr) return std::unexpected(SqlError::TableNotFound{written});
  if (!select_has_subquery(select)) return select_from_table(env, *found, select);
  const std::vector<FromSource> sources = new_table_scope(written, select.from_alias, found->columns);
  const BindingContext binding{env.catalog, &ctes, sources, env.cancel, env.token};
  const SubqueryExecFn exec = subquery_exec(env, ctes);
  // A subquery that reads the outer row needs the table's rows at hand, so it takes the route that
  // scans first and applies subqueries afterwards.
  if (ORV_TRY(select_has_correlated_subquery(binding, select))) {
    return correlated_table_select(env, *found, select, binding, exec);
  }
  // Subqueries independent of the row are rewritten out first, which opens all the one-table
  // routes to the statement.
  return select_from_table(env, *found, ORV_TRY(rewrite_select_subqueries(select, rewrite_through(exec))));
}

}  // namespace orvanta::sql::select
