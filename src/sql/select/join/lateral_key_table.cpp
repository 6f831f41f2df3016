/*
 * Replaces one run of a derived query per left row with a single run and index probes. Planning
 * checks the query's shape, then splits its WHERE: a conjunct that reads no left column stays in
 * the inner query, while one that does must be a column equality and becomes a key pair. Running
 * executes the inner query without its LIMIT and OFFSET, builds a JoinKeyTable over the rows, and
 * probes it with a key taken from each left row. The plan's inner positions are table positions,
 * valid for the inner rows because that query selects every column.
 */
#include "sql/select/join/lateral_key_table.h"

#include <algorithm>

#include "common/identifier.h"
#include "sql/eval/collation.h"
#include "sql/frontend/expr_walk.h"
#include "sql/plan/access_path.h"
#include "sql/select/join/join_key_table.h"
#include "sql/select/subquery/outer_binding.h"
#include "sql/select/output_producers.h"
#include "sql/select/query_execution.h"
#include "sql/select/subquery/subquery_rewrite.h"
#include "sql/value/step_poll.h"

namespace orvanta::sql::select {

namespace {

using frontend::SelectItem;
using frontend::SelectStmt;

// Position of the first column whose name matches without regard to case; none when the table has
// no such column.
std::optional<std::size_t> key_table_column(const TableSchema& table, std::string_view name) {
  for (std::size_t i = 0; i < table.columns.size(); ++i) {
    if (eq_ignore_ascii_case(table.columns[i].name, name)) return i;
  }
  return std::nullopt;
}

// A column of the inner table named by `e` (bare, or under the inner
// qualifier); none for anything else.
std::optional<std::size_t> inner_column(const Expr& e, const TableSchema& table, std::string_view qualifier) {
  if (const auto* c = e.as<Expr::Column>()) return key_table_column(table, c->name);
  if (const auto* q = e.as<Expr::QualifiedColumn>()) {
    if (eq_ignore_ascii_case(q->table, qualifier)) return key_table_column(table, q->column);
  }
  return std::nullopt;
}

// A left column named by `e` that the inner table does not shadow.
std::optional<std::size_t> outer_column(const Expr& e, const TableSchema& table, std::string_view qualifier,
                                        std::span<const FromSource> sources) {
  Result<std::optional<std::pair<std::size_t, Collation>>, SqlError> found = std::nullopt;
  if (const auto* c = e.as<Expr::Column>()) {
    // A bare name that the inner table also has belongs to the inner table, so it cannot be a left
    // key.
    if (key_table_column(table, c->name)) return std::nullopt;
    found = find_source_column(sources, c->name);
  } else if (const auto* q = e.as<Expr::QualifiedColumn>()) {
    if (eq_ignore_ascii_case(q->table, qualifier)) return std::nullopt;
    found = find_qualified_source_column(sources, q->table, q->column);
  }
  // A failed lookup, an unknown name and a non-binary left column all end as none, which makes the
  // planner give up on the conjunct.
  if (!found || !*found || (*found)->second != Collation::Binary) return std::nullopt;
  return (*found)->first;
}

// The caller must have checked that `e` holds a value, since it is dereferenced at once. LIMIT 3
// gives 3; a negative number, a NULL or an expression gives none, and the planner then declines.
std::optional<std::size_t> literal_count(const std::optional<Expr>& e) {
  const auto* lit = e->as<Expr::Literal>();
  if (lit == nullptr || !lit->value.is(TypeTag::Integer) || lit->value.as_integer() < 0) return std::nullopt;
  return static_cast<std::size_t>(lit->value.as_integer());
}

// The walk reports by filling `found`, so a set string means that a volatile call is present.
bool volatile_in(const Expr& e) {
  std::optional<std::string> found;
  frontend::contains_volatile_function(e, found);
  return found.has_value();
}

// Whether `select` (a one-table SELECT) reads a left column; errors count as
// reading one, which keeps the statement on the per-row road.
bool reads_outer(const BindingContext& binding, const SelectStmt& select) {
  frontend::SelectQuery q;
  q.body = frontend::QueryBody{select};
  Result<OuterColumns, SqlError> outer = bind_query_outer(binding, q, std::nullopt);
  return !outer || outer->has_value();
}

}  // namespace

// The join must have a subquery, which is dereferenced before any check. Shape tests come first
// and the binding probes after them; whichever fails, the answer is none and the partly filled
// plan is dropped.
std::optional<LateralKeyPlan> plan_lateral_key_table(const SelectEnv& env, const CteMap& ctes,
                                                     std::span<const FromSource> sources,
                                                     const frontend::JoinClause& join) {
  const frontend::SelectQuery& query = *join.subquery->query;
  if (join.on_clause || !query.ctes.empty() || query.body.kind() != frontend::QueryBodyKind::Select) {
    return std::nullopt;
  }
  const SelectStmt& s = *query.body.as_select();
  if (!s.from || s.from_subquery || s.from_args || s.from_json_table || !s.joins.empty() || !s.group_by.empty() ||
      s.having || s.distinct || !s.where_clause || volatile_in(*s.where_clause)) {
    return std::nullopt;
  }
  const LoweredName name = ascii_lowercase(*s.from);
  // A WITH relation hides a catalog table of the same name, so this test has to come before the
  // catalog lookup.
  if (find_relation(ctes, name.view())) return std::nullopt;
  const TableSchema* table = env.catalog.lookup_table(name.view());
  if (table == nullptr) return std::nullopt;
  const std::string qualifier = table_ref_lower_name(*s.from, s.from_alias);

  LateralKeyPlan plan;
  if (s.columns.size() == 1 && std::holds_alternative<SelectItem::AllColumns>(s.columns[0].item)) {
    for (std::size_t i = 0; i < table->columns.size(); ++i) {
      plan.projection.push_back(i);
      plan.names.push_back(table->columns[i].name);
    }
  } else {
    for (const SelectItem& item : s.columns) {
      const SelectItem::Expression* e = item.expression();
      if (e == nullptr) return std::nullopt;
      const std::optional<std::size_t> column = inner_column(e->expr, *table, qualifier);
      if (!column) return std::nullopt;
      plan.projection.push_back(*column);
    }
    plan.names = grouped_output_names(s.columns);
  }
  if (s.limit) {
    plan.limit = literal_count(s.limit);
    if (!plan.limit) return std::nullopt;
  }
  if (s.offset) {
    const std::optional<std::size_t> offset = literal_count(s.offset);
    if (!offset) return std::nullopt;
    plan.offset = *offset;
  }
  for (const frontend::OrderByItem& o : s.order_by) {
    // The sort happens in the shared run, over all table columns instead of the query's own
    // output, so an item that refers to the output cannot be carried over.
    if (o.output_ordinal || o.output_name || frontend::contains_aggregate(o.expr, true) || volatile_in(o.expr)) {
      return std::nullopt;
    }
  }
  const BindingContext binding{env.catalog, &ctes, sources, env.cancel, env.token};
  SelectStmt without_where = s;
  without_where.where_clause.reset();
  // With the WHERE set aside, nothing else may read a left column: the select list and ORDER BY
  // are evaluated once for all left rows.
  if (reads_outer(binding, without_where)) return std::nullopt;

  std::vector<Expr> residual;
  for (const Expr* conjunct : plan::split_conjuncts(*s.where_clause)) {
    // Each conjunct is bound alone in a copy of the query, which tells the ones that read left
    // columns from those that can stay inside.
    SelectStmt probe = without_where;
    probe.where_clause = *conjunct;
    if (!reads_outer(binding, probe)) {
      residual.push_back(*conjunct);
      continue;
    }
    const auto* eq = conjunct->as<Expr::BinaryOp>();
    if (eq == nullptr || eq->op != frontend::BinaryOperator::Eq) return std::nullopt;
    std::optional<std::size_t> inner = inner_column(*eq->left, *table, qualifier);
    std::optional<std::size_t> outer = outer_column(*eq->right, *table, qualifier, sources);
    // The equality may be written either way round: `t.a = l.b` fits the first attempt, `l.b =
    // t.a` only this second one.
    if (!inner || !outer) {
      inner = inner_column(*eq->right, *table, qualifier);
      outer = outer_column(*eq->left, *table, qualifier, sources);
    }
    if (!inner || !outer || table->columns[*inner].collation != Collation::Binary) return std::nullopt;
    plan.inner_columns.push_back(*inner);
    plan.outer_columns.push_back(*outer);
  }
  // Without a key pair there is nothing to index by.
  if (plan.inner_columns.empty()) return std::nullopt;

  SelectStmt inner = without_where;
  inner.columns.assign(1, SelectItem{SelectItem::AllColumns{}});
  // LIMIT and OFFSET count per left row. Left in the shared run, LIMIT 1 would leave one inner row
  // for all left rows together.
  inner.limit.reset();
  inner.offset.reset();
  inner.where_clause = conjoin(std::move(residual));
  plan.inner.body = frontend::QueryBody{std::move(inner)};
  return plan;
}

Result<std::vector<Row>, SqlError> run_lateral_key_table(const SelectEnv& env, const CteMap& ctes,
                                                         const LateralKeyPlan& plan, frontend::JoinType kind,
                                                         std::span<const Row> left, std::size_t left_width) {
  const QueryResult inner = ORV_TRY(execute_query(env, plan.inner, ctes));
  StepPoll poll(env.cancel);
  ORV_CHECK(poll.check());
  JoinKeySpec spec;
  for (std::size_t i = 0; i < plan.inner_columns.size(); ++i) {
    // The left side of each pair is `i`, a position in the compact `key` built below, not in the
    // left row.
    spec.pairs.push_back({i, plan.inner_columns[i], false});
    spec.collations.push_back(Collation::Binary);
  }
  JoinKeyTable index = ORV_TRY(JoinKeyTable::build(inner.rows, std::nullopt, spec, poll));
  const std::size_t width = plan.projection.size();
  std::vector<Row> out;
  std::vector<Value> key(plan.outer_columns.size());
  for (const Row& row : left) {
    ORV_CHECK(poll.step());
    bool has_null = false;
    for (std::size_t i = 0; i < key.size(); ++i) {
      key[i] = row[plan.outer_columns[i]];
      // A NULL key equals nothing, so the probe is skipped and the row goes straight to the LEFT
      // padding test.
      has_null = has_null || key[i].is_null();
    }
    std::size_t matched = 0;
    std::size_t emitted = 0;
    if (!has_null) {
      JoinCandidates found = ORV_TRY(index.candidates(key, spec, inner.rows, std::nullopt, poll));
      std::vector<std::size_t> positions(found.positions.begin(), found.positions.end());
      // Ascending positions restore the order of the inner run, and with it the ORDER BY that
      // OFFSET and LIMIT count along.
      std::sort(positions.begin(), positions.end());
      for (std::size_t p : positions) {
        ORV_CHECK(poll.step());
        // With OFFSET 1, LIMIT 2 and matches at 3, 7, 9 and 12, position 3 is skipped, 7 and 9 are
        // emitted, and the loop ends at 12. LIMIT 0 ends it at once.
        if (plan.limit && emitted >= *plan.limit) break;
        const Row& candidate = inner.rows[p];
        bool equal = true;
        for (std::size_t i = 0; i < key.size() && equal; ++i) {
          equal = ORV_TRY(eval::eval_equals(key[i], candidate[plan.inner_columns[i]], std::nullopt));
        }
        // The order of the two tests matters: `matched` advances only for equal candidates, so an
        // unequal one does not use up the OFFSET.
        if (!equal || matched++ < plan.offset) continue;
        Row joined(row.begin(), row.begin() + static_cast<std::ptrdiff_t>(left_width));
        joined.reserve(left_width + width);
        for (std::size_t c : plan.projection) joined.push_back(candidate[c]);
        out.push_back(std::move(joined));
        ++emitted;
      }
    }
    // Covers a NULL key, no match, an OFFSET past the last match and LIMIT 0 alike, since a
    // per-row run would give no rows in any of them.
    if (emitted == 0 && kind == frontend::JoinType::Left) {
      Row padded(row.begin(), row.begin() + static_cast<std::ptrdiff_t>(left_width));
      padded.resize(left_width + width, Value::null());
      out.push_back(std::move(padded));
    }
  }
  return out;
}

}  // namespace orvanta::sql::select
