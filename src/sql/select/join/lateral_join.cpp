#include "sql/select/join/lateral_join.h"

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/identifier.h"
#include "common/storage_error.h"
#include "sql/catalog/scope_columns.h"
#include "sql/eval/eval_context.h"
#include "sql/frontend/expr_walk.h"
#include "sql/frontend/query.h"
#include "sql/rows/column_map.h"
#include "sql/select/subquery/correlated_select.h"
#include "sql/select/aggregate/group_fold.h"
#include "sql/select/from_source.h"
#include "sql/select/join/hash_join.h"
#include "sql/select/join/join_probe.h"
#include "sql/select/join/join_select.h"
#include "sql/select/join/lateral_key_table.h"
#include "sql/select/output_producers.h"
#include "sql/select/subquery/outer_binding.h"
#include "sql/select/post_scan_pipeline.h"
#include "sql/select/query_execution.h"
#include "sql/select/statement_walk.h"
#include "sql/select/top_k_sink.h"

namespace orvanta::sql::select {

namespace {

using frontend::JoinClause;
using frontend::JoinType;
using frontend::SelectStmt;

SqlError interrupted() { return SqlError(StorageError::Interrupted{}); }

bool stopped(const SelectEnv& env) { return is_cancelled(env.cancel) || env.source.interrupted(); }

// The FROM items taken so far, with the joined rows they produced.
struct JoinedFrom {
  std::deque<TableSchema> schemas;  // stable: the descriptions borrow their columns
  std::vector<FromItemDescription> described;
  catalog::ColumnList scope;
  std::vector<Row> rows;
  bool columns_unknown = false;  // a LATERAL item never produced a result

  Result<void, SqlError> add(TableSchema schema, std::string reference, std::string written) {
    schemas.push_back(std::move(schema));
    ORV_CHECK(catalog::extend_scope_columns(scope, schemas.back(), reference));
    described.push_back({std::move(reference), std::move(written), schemas.back().columns});
    return {};
  }
};

Result<TableSchema, SqlError> lateral_schema(const SelectEnv& env, const CteMap& ctes,
                                             const frontend::SelectQuery& query, const std::string& name,
                                             const std::vector<std::string>& columns) {
  const OutputForms forms = query_output_forms_scoped(env.catalog, ctes, query, columns.size());
  std::vector<std::uint8_t> codes;
  codes.reserve(forms.collations.size());
  for (Collation c : forms.collations) codes.push_back(static_cast<std::uint8_t>(c));
  return TableSchema::from_columns(name, columns, codes, forms.answers);
}

// A join's ON condition, prepared once against `described` (the items up to
// and including the joined one): subqueries that read no joined row have run,
// one that reads a joined row is refused, and those under CASE or COALESCE
// stay as slots after the joined row's `width` columns, answered row by row
// through resolver(). Not movable: the resolver borrows the other members.
class JoinCondition {
 public:
  JoinCondition(const SelectEnv& env, const CteMap& ctes, std::span<const FromItemDescription> described)
      : sources_(build_source_names(described)),
        binding_{env.catalog, &ctes, sources_, env.cancel, env.token},
        exec_(subquery_exec(env, ctes)) {}
  JoinCondition(const JoinCondition&) = delete;
  JoinCondition& operator=(const JoinCondition&) = delete;

  Result<void, SqlError> prepare(const JoinClause& join, std::size_t width) {
    on_ = join.on_clause;
    if (!on_ || !frontend::contains_subquery(*on_)) return {};
    std::vector<JoinClause> joins{join};
    CorrelatedBinding lazy(binding_, width);
    ORV_CHECK(prepare_join_conditions(binding_, joins, lazy, exec_));
    on_ = std::move(joins[0].on_clause);
    items_ = lazy.take_items();
    if (!items_.empty()) resolver_.emplace(binding_, items_, width, std::nullopt, exec_);
    return {};
  }
  const Expr* on() const { return on_ ? &*on_ : nullptr; }
  eval::SubqueryResolver* resolver() { return resolver_ ? &*resolver_ : nullptr; }

 private:
  std::vector<FromSource> sources_;
  BindingContext binding_;
  SubqueryExecFn exec_;
  std::optional<Expr> on_;
  std::vector<CorrelatedItem> items_;
  std::optional<CorrelatedResolver> resolver_;
};

// The clauses after the FROM list, answered as the last LATERAL item makes
// its joined rows: the WHERE, then a GroupFold (grouping and aggregates) or a
// top-k, as join_stream.h answers the other joins; the joined rows are never
// collected, so memory follows one run of the LATERAL query and the groups or
// the k rows. Errors keep the collected road's order: an error of the join
// itself ends it at once, a WHERE error wins over a grouping one met on an
// earlier row, and a step after a failed one takes no more rows.
class StreamedClauses final : public JoinedRowSink {
 public:
  StreamedClauses(const SelectStmt& rest, const CancelFlag* cancel) : rest_(rest), cancel_(cancel) {}
  StreamedClauses(const StreamedClauses&) = delete;
  StreamedClauses& operator=(const StreamedClauses&) = delete;

  // Prepares the steps over the complete joined scope; false when the
  // statement does not stream (the rows are then collected).
  bool open(const catalog::ColumnList& scope) {
    if (select_has_subquery(rest_)) return false;
    columns_ = scope;
    pipeline_ = columns_pipeline_input(columns_, rest_, cancel_, true);
    fold_ = GroupFold::prepare(pipeline_);
    if (!fold_) {
      const std::optional<std::size_t> k = streamable_top_k(pipeline_);
      if (!k) return false;
      top_k_.emplace(pipeline_, *k);
    }
    map_.emplace(columns_);
    scope_.emplace(make_eval_scope(pipeline_.context, &*map_));
    return true;
  }
  bool opened() const { return map_.has_value(); }

  Result<void, SqlError> joined(Row& row) override {
    if (where_error_) return {};
    if (rest_.where_clause) {
      scope_->row = row;
      auto v = eval::eval_expr_in_context(*rest_.where_clause, eval::EvalEnv{*scope_, nullptr});
      if (!v) {
        where_error_ = std::move(v.error());
        return {};
      }
      if (!row_condition_holds(*v)) return {};
    }
    if (sink_error_) return {};
    plan::RowSink& last = fold_ ? static_cast<plan::RowSink&>(*fold_) : *top_k_;
    if (auto taken = last.row(row); !taken) sink_error_ = std::move(taken.error());
    return {};
  }

  Result<QueryResult, SqlError> finish() {
    if (where_error_) return std::unexpected(std::move(*where_error_));
    if (sink_error_) return std::unexpected(std::move(*sink_error_));
    if (fold_) return fold_->finish();
    return run_select_pipeline(top_k_->take(), pipeline_);
  }

 private:
  const SelectStmt& rest_;
  const CancelFlag* cancel_;
  catalog::ColumnList columns_;
  PipelineInput pipeline_;
  std::unique_ptr<GroupFold> fold_;
  std::optional<TopKSink> top_k_;
  std::optional<ColumnMap> map_;
  std::optional<eval::EvalScope> scope_;
  std::optional<SqlError> where_error_;
  std::optional<SqlError> sink_error_;
};

// A named (or already bound) FROM item joined to the rows so far.
Result<void, SqlError> join_named(const SelectEnv& env, const CteMap& ctes, JoinedFrom& from,
                                  const JoinClause& join) {
  FromItemRows item = ORV_TRY(read_from_item(env, join.table.name, join.table.alias, ctes));
  const std::size_t left_width = from.scope.size();
  const std::size_t right_width = item.schema.columns.size();
  ORV_CHECK(from.add(std::move(item.schema), std::move(item.reference), join.table.name));
  const ColumnMap map(from.scope);
  JoinCondition condition(env, ctes, from.described);
  ORV_CHECK(condition.prepare(join, from.scope.size()));
  const Expr* on = condition.on();
  const JoinKeySpec keys = extract_join_key_pairs(on, map, left_width);
  JoinInput input;
  input.kind = join.join_type;
  input.on = on;
  input.scope = &map;
  input.left_width = left_width;
  input.right_width = right_width;
  input.keys = &keys;
  input.context.cancel = env.cancel;
  input.context.resolver = condition.resolver();
  from.rows = ORV_TRY(hash_join(std::move(from.rows), item.rows, input));
  return {};
}

// A LATERAL derived table joined to the rows so far: through a key table
// when it takes that form, else row by row. With `streamed`, the joined rows
// go to it once it opens over the joined scope, instead of being collected.
Result<void, SqlError> join_lateral(const SelectEnv& env, const CteMap& ctes, JoinedFrom& from,
                                    const JoinClause& join, StreamedClauses* streamed) {
  const frontend::DerivedTable& derived = *join.subquery;
  const std::vector<FromSource> sources = build_source_names(from.described);
  const std::string reference = ascii_lowercase(derived.alias).to_string();
  if (std::optional<LateralKeyPlan> plan = plan_lateral_key_table(env, ctes, sources, join)) {
    from.rows = ORV_TRY(run_lateral_key_table(env, ctes, *plan, join.join_type, from.rows, from.scope.size()));
    return from.add(ORV_TRY(lateral_schema(env, ctes, *derived.query, reference, plan->names)), reference,
                    reference);
  }
  const BindingContext binding{env.catalog, &ctes, sources, env.cancel, env.token};
  frontend::SelectQuery analysed = *derived.query;
  const OuterColumns outer = ORV_TRY(bind_query_outer(binding, analysed, std::nullopt));
  std::optional<QueryResult> once;
  if (!outer) once = ORV_TRY(execute_query(env, *derived.query, ctes));

  const std::size_t left_width = from.scope.size();
  std::optional<std::vector<std::string>> names;
  std::size_t inner_width = 0;
  catalog::ColumnList scope;  // left columns, then the derived table's, once known
  std::optional<ColumnMap> map;
  SelectContext context;
  context.cancel = env.cancel;
  std::optional<eval::EvalScope> eval_scope;
  std::optional<JoinCondition> condition;

  std::vector<Row> out;
  std::size_t candidates = 0;
  for (std::size_t i = 0; i < from.rows.size(); ++i) {
    if (poll_due(i) && stopped(env)) return std::unexpected(interrupted());
    const Row& left = from.rows[i];
    QueryResult bound_result;
    const QueryResult* inner = nullptr;
    if (once) {
      inner = &*once;
    } else {
      frontend::SelectQuery bound = *derived.query;
      ORV_TRY(bind_query_outer(binding, bound, std::span<const Value>(left.data(), left_width)));
      bound_result = ORV_TRY(execute_query(env, bound, ctes));
      inner = &bound_result;
    }
    if (!names) {
      names = inner->columns;
      inner_width = names->size();
      TableSchema schema = ORV_TRY(lateral_schema(env, ctes, *derived.query, reference, *names));
      scope = from.scope;
      ORV_CHECK(catalog::extend_scope_columns(scope, schema, reference));
      map.emplace(scope);
      eval_scope.emplace(make_eval_scope(context, &*map));
      std::vector<FromItemDescription> described = from.described;
      described.push_back({reference, reference, schema.columns});
      condition.emplace(env, ctes, described);
      ORV_CHECK(condition->prepare(join, scope.size()));
      if (streamed != nullptr && !streamed->open(scope)) streamed = nullptr;
    }
    bool emitted = false;
    for (const Row& right : inner->rows) {
      if (poll_due(candidates++) && stopped(env)) return std::unexpected(interrupted());
      Row joined;
      joined.reserve(left_width + inner_width);
      joined.insert(joined.end(), left.begin(), left.begin() + static_cast<std::ptrdiff_t>(left_width));
      joined.insert(joined.end(), right.begin(), right.end());
      if (condition && condition->on() != nullptr) {
        eval_scope->row = joined;
        const Value v =
            ORV_TRY(eval::eval_expr_in_context(*condition->on(), eval::EvalEnv{*eval_scope, condition->resolver()}));
        if (!row_condition_holds(v)) continue;
      }
      emitted = true;
      if (streamed != nullptr) {
        ORV_CHECK(streamed->joined(joined));
      } else {
        out.push_back(std::move(joined));
      }
    }
    if (!emitted && join.join_type == JoinType::Left) {
      Row padded(left.begin(), left.begin() + static_cast<std::ptrdiff_t>(left_width));
      padded.resize(left_width + inner_width, Value::null());
      if (streamed != nullptr) {
        ORV_CHECK(streamed->joined(padded));
      } else {
        out.push_back(std::move(padded));
      }
    }
  }
  from.rows = std::move(out);
  if (names) {
    ORV_CHECK(from.add(ORV_TRY(lateral_schema(env, ctes, *derived.query, reference, *names)), reference,
                       reference));
  } else {
    // No outer row ever ran the query: the item has no columns.
    from.columns_unknown = true;
    ORV_CHECK(from.add(ORV_TRY(TableSchema::from_columns(reference, {}, {})), reference, reference));
  }
  return {};
}

}  // namespace

Result<QueryResult, SqlError> execute_lateral_from(const SelectEnv& env, const SelectStmt& select,
                                                   const CteMap& ctes) {
  if (stopped(env)) return std::unexpected(interrupted());
  JoinedFrom from;
  {
    FromItemRows first = ORV_TRY(read_from_item(env, *select.from, select.from_alias, ctes));
    from.rows = std::move(first.rows);
    ORV_CHECK(from.add(std::move(first.schema), std::move(first.reference), *select.from));
  }
  SelectStmt rest = select;
  rest.joins.clear();
  StreamedClauses streamed(rest, env.cancel);
  for (const JoinClause& join : select.joins) {
    if (join.subquery && join.subquery->lateral) {
      const bool last = &join == &select.joins.back();
      ORV_CHECK(join_lateral(env, ctes, from, join, last ? &streamed : nullptr));
    } else {
      ORV_CHECK(join_named(env, ctes, from, join));
    }
    if (stopped(env)) return std::unexpected(interrupted());
  }
  if (streamed.opened()) return streamed.finish();
  if (from.rows.empty() && from.columns_unknown && choose_pipeline_road(rest) == PipelineRoad::Plain) {
    // The names of an item without columns cannot be checked: no row, no
    // error.
    QueryResult empty;
    empty.columns = grouped_output_names(rest.columns);
    return empty;
  }
  SelectContext context;
  context.cancel = env.cancel;
  if (select_has_subquery(rest)) {
    const std::vector<FromSource> sources = build_source_names(from.described);
    const BindingContext binding{env.catalog, &ctes, sources, env.cancel, env.token};
    return apply_correlated(binding, subquery_exec(env, ctes), std::move(rest), std::move(from.rows), from.scope,
                            context);
  }
  PipelineInput input;
  input.input_columns = from.scope;
  input.select = &rest;
  input.row_width = from.scope.size();
  input.context = context;
  return run_select_pipeline(std::move(from.rows), input);
}

}  // namespace orvanta::sql::select
