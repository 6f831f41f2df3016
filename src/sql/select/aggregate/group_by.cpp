// GROUP BY resolution, grouping, group-wise evaluation and the grouped result.
#include "sql/select/aggregate/group_by.h"

#include <cmath>
#include <iterator>
#include <limits>
#include <unordered_map>

#include "common/identifier.h"
#include "common/internal_error.h"
#include "common/stable_sort.h"
#include "sql/rows/column_map.h"
#include "sql/eval/collation.h"
#include "sql/eval/eval_context.h"
#include "sql/eval/evaluator.h"
#include "sql/frontend/expr_rewrite.h"
#include "sql/frontend/expr_walk.h"
#include "sql/select/distinct.h"
#include "sql/select/row_set.h"
#include "sql/select/order_by_keys.h"
#include "sql/select/order_by_sort.h"
#include "sql/select/output_columns.h"
#include "sql/select/output_producers.h"
#include "sql/select/row_set_cancel.h"
#include "sql/select/window/row_window.h"
#include "sql/value/value_equals.h"

namespace orvanta::sql::select {
namespace {

using frontend::SelectItem;

// Runs the grouped part of a SELECT: it resolves GROUP BY, splits the rows into groups in key
// order, evaluates the select list, HAVING and ORDER BY keys per group, and shapes the result.
// execute_aggregation wraps the groups in a GroupSource, append_grouped_rows turns that source
// into output rows with matching sort keys, and finish_grouped_rows applies DISTINCT, ordering and
// the row window. Groups hold pointers into the caller's rows, which must therefore stay in place
// until the output rows are built. An expression with aggregates is evaluated by putting their
// values in as literals and reading the rest from the group's first row.
bool holds(const Value& v) {
  // A NULL condition drops the group, just as false does.
  if (v.is_null()) return false;
  if (v.is(TypeTag::Integer)) return v.as_integer() != 0;
  if (v.is(TypeTag::Boolean)) return v.as_boolean();
  return true;
}

bool is_nan(const Value& v) { return v.is(TypeTag::Real) && std::isnan(v.as_real()); }

Value grouping_key(Value v, Collation collation) {
  // NaNs can differ in sign and payload bits, so they are replaced by one fixed NaN, which gives
  // all of them the same key.
  if (is_nan(v)) return Value::real(std::numeric_limits<double>::quiet_NaN());
  return group_key(std::move(v), collation);
}


Result<Value, SqlError> eval_on_row(const Expr& e, std::span<const Value> row, const ColumnMap& columns,
                                    const GroupContext& context) {
  eval::EvalScope scope = make_eval_scope(context.settings, &columns);
  scope.row = row;
  return eval::eval_expr_in_context(e, eval::EvalEnv{scope, context.settings.resolver});
}

// Rewrites the tree in place, so callers pass a copy. Over two rows with x = 2 and x = 3, SUM(x) +
// 1 becomes 5 + 1. An aggregate's own arguments are not rewritten, because evaluate_aggregate
// needs them intact to evaluate them on the group's rows.
Result<void, SqlError> rewrite_aggregates(Expr& e, GroupRows rows, const GroupContext& context) {
  if (e.is<Expr::CountStar>()) {
    e = Expr::Literal{Value::integer(static_cast<std::int64_t>(rows.size()))};
    return {};
  }
  if (auto* f = e.as<Expr::Function>()) {
    if (frontend::is_aggregate_function_name(f->name, f->args.size())) {
      Value v = ORV_TRY(evaluate_aggregate(*f, context.scope, rows, context.settings));
      e = Expr::Literal{std::move(v)};
      return {};
    }
    for (Expr& arg : f->args) ORV_CHECK(rewrite_aggregates(arg, rows, context));
    return {};
  }
  // Window calls are left as they are, and the two empty callbacks below do the same for
  // subqueries and window specifications: an aggregate inside a subquery belongs to that subquery,
  // not to this group.
  if (e.is<Expr::WindowFunction>()) return {};
  return frontend::rewrite_children(
      e, [&](Expr& child) { return rewrite_aggregates(child, rows, context); },
      [](frontend::SelectStmt&) -> Result<void, SqlError> { return {}; },
      [](frontend::WindowSpec&) -> Result<void, SqlError> { return {}; });
}

// The error of a HAVING that names a column its group's rows lack and that
// its output row could not answer either. An output name is no column of
// the rows an aggregate reads: with an aggregate in HAVING, the name missing
// from the rows is the fault to report, not what the output row made of the
// aggregate call.
SqlError output_name_refusal(const Expr& having, SqlError missing, const SqlError& over_output) {
  if (having.contains_aggregate(false)) return missing;
  return over_output;
}

// HAVING over a group's output row: column names are the output names; a
// subquery slot sees the group's first row.
Result<Value, SqlError> eval_over_output(const Expr& having, std::span<const TableColumn> outputs,
                                         std::span<const Value> output_row, GroupRows rows,
                                         const GroupContext& context) {
  const ColumnMap map(outputs);
  GroupScope group;
  group.output_columns = &map;
  group.output_row = output_row;
  group.source_columns = &context.scope;
  // The group is a list of pointers to scattered rows, so just its first row can be passed as a
  // contiguous span. For an empty group the span stays empty.
  if (!rows.empty()) group.group_rows = std::span<const Row>(rows[0], 1);
  group.source_width = context.row_width;
  return eval_in_group_scope(having, group, context.settings);
}

// One ORDER BY item of a grouped query: an output column, or an expression
// evaluated per group.
struct OrderKey {
  // The index of the output column to sort by, or empty when the item has to be evaluated for the
  // group.
  std::optional<std::size_t> output;
  Collation collation = Collation::Binary;
};

// Keys are returned in item order, so order[i] belongs to select.order_by[i]. Building, trimming
// and finishing the rows each resolve the items anew and rely on getting the same layout.
Result<std::vector<OrderKey>, SqlError> resolve_order_keys(std::span<const frontend::OrderByItem> items,
                                                           std::span<const TableColumn> outputs,
                                                           const ColumnMap& output_map, const ColumnMap& scope) {
  std::vector<OrderKey> keys;
  for (const frontend::OrderByItem& item : items) {
    OrderKey key;
    key.output = ORV_TRY(resolve_order_by_item(item, output_map));
    key.collation = key.output ? outputs[*key.output].collation
                               : eval::expr_collation(item.expr, scope).value_or(Collation::Binary);
    // Output columns may carry the "no collation" marker, which is replaced here so that sorting
    // has a real collation to compare with.
    if (key.collation == kNoCollation) key.collation = Collation::Binary;
    keys.push_back(key);
  }
  return keys;
}

}  // namespace

bool has_window_call(const Expr& expr) {
  struct Finder final : frontend::ExprVisitor {
    bool found = false;
    frontend::WalkStep visit(const Expr& x) override {
      if (x.is<Expr::WindowFunction>()) found = true;
      if (found) return frontend::WalkStep::Stop;
      // A window call inside a subquery is evaluated by that subquery, so these nodes are not
      // entered.
      const bool subquery = x.is<Expr::Exists>() || x.is<Expr::ScalarSubquery>() || x.is<Expr::InSubquery>() ||
                            x.is<Expr::Quantified>();
      return subquery ? frontend::WalkStep::SkipChildren : frontend::WalkStep::Continue;
    }
  } finder;
  frontend::walk(expr, finder);
  return finder.found;
}

bool is_aggregate_query(const frontend::SelectStmt& select) {
  // GROUP BY or HAVING is enough without any aggregate call: HAVING alone makes the whole input
  // one group.
  if (!select.group_by.empty() || select.having) return true;
  for (const SelectItem& item : select.columns) {
    if (const auto* e = item.expression(); e && e->expr.contains_aggregate(false)) return true;
  }
  for (const frontend::OrderByItem& item : select.order_by) {
    if (item.expr.contains_aggregate(false)) return true;
  }
  return false;
}

Result<std::vector<Expr>, SqlError> resolve_group_by(std::span<const Expr> group_by, std::span<const SelectItem> items,
                                                     const ColumnMap& scope) {
  std::vector<Expr> out;
  out.reserve(group_by.size());
  for (const Expr& e : group_by) {
    if (const auto* c = e.as<Expr::Column>()) {
      const SelectItem::Expression* alias = nullptr;
      // A source column takes precedence over an output alias of the same name, so aliases are
      // searched only if the scope has no such column. The first matching alias wins, and a name
      // that matches neither is kept as written, for evaluation to deal with.
      if (!scope.resolve(c->name)) {
        for (const SelectItem& item : items) {
          const auto* x = item.expression();
          if (x && x->alias && eq_ignore_ascii_case(*x->alias, c->name)) {
            alias = x;
            break;
          }
        }
      }
      out.push_back(alias ? alias->expr : e);
      continue;
    }
    const auto* lit = e.as<Expr::Literal>();
    // A bare integer is a 1-based position in the select list: with SELECT a, b + 1, GROUP BY 2
    // groups by b + 1. Literals of other types are kept as ordinary expressions.
    if (lit && lit->value.is(TypeTag::Integer)) {
      const std::int64_t p = lit->value.as_integer();
      // The test for p < 1 comes first, so the cast to unsigned never sees a negative number.
      if (p < 1 || static_cast<std::uint64_t>(p) > items.size()) {
        return std::unexpected(invalid_value("GROUP BY position " + std::to_string(p) + " out of range"));
      }
      const auto* x = items[static_cast<std::size_t>(p - 1)].expression();
      // Positions count the select items as written, so one that falls on a star has no single
      // expression to group by.
      if (!x) return std::unexpected(SqlError(SqlError::Unsupported{"GROUP BY position references SELECT *"}));
      out.push_back(x->expr);
      continue;
    }
    out.push_back(e);
  }
  return out;
}

// Group keys: every NaN is one group, as value_equals says.
bool GroupIndex::KeyEqual::operator()(std::span<const Value> a, std::span<const Value> b) const {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!value_equals(a[i], b[i])) return false;
  }
  return true;
}

// Looks up collation and direct column position once per expression rather than once per row. Both
// lists run parallel to the GROUP BY expressions.
GroupKeyMaker::GroupKeyMaker(std::span<const Expr> group_by, const GroupContext& context)
    : group_by_(group_by), context_(context) {
  for (const Expr& e : group_by) {
    collations_.push_back(eval::expr_collation(e, context.scope).value_or(Collation::Binary));
    direct_.push_back(eval::direct_column(e, context.scope));
  }
}

Result<void, SqlError> GroupKeyMaker::key_of(std::span<const Value> row, Row& key) const {
  // The caller reuses one key for all rows. Resizing fixes its length and the loop overwrites each
  // slot, so nothing from the previous row remains.
  key.resize(group_by_.size());
  for (std::size_t k = 0; k < group_by_.size(); ++k) {
    // A plain column is read straight from the row; a computed expression, or a position beyond
    // the row's width, goes through the evaluator.
    if (direct_[k] && *direct_[k] < row.size()) {
      key[k] = grouping_key(row[*direct_[k]], collations_[k]);
    } else {
      key[k] = grouping_key(ORV_TRY(eval_on_row(group_by_[k], row, context_.scope, context_)), collations_[k]);
    }
  }
  return {};
}

// Returns positions and leaves the keys where they are. Keys 2, NULL, 1 give the order 1, 2, 0.
// Later key parts decide only when the earlier ones compare equal, and full ties keep their
// first-seen order.
std::vector<std::size_t> ascending_key_order(std::span<const Row> keys) {
  // Ascending key order, NULL first, by the cross-type order.
  std::vector<std::size_t> order(keys.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  stable_sort(order, [&](std::size_t a, std::size_t b) {
    for (std::size_t k = 0; k < keys[a].size(); ++k) {
      const int c = Value::cmp_mixed(keys[a][k], keys[b][k]);
      if (c != 0) return c < 0;
    }
    return false;
  });
  return order;
}

// Gives each new key the next number, starting at 0. The lookup goes through a span, so the key is
// copied only when it is new. When `added` comes back true, the caller has to append its own entry
// for that number, or its list no longer lines up with keys_.
std::size_t GroupIndex::find_or_add(const Row& key, bool& added) {
  const auto it = index_.find(std::span<const Value>(key));
  added = it == index_.end();
  if (!added) return it->second;
  index_.emplace(key, keys_.size());
  keys_.push_back(key);
  return keys_.size() - 1;
}

Result<std::vector<Group>, SqlError> group_rows(std::span<const Row> rows, std::span<const Expr> group_by,
                                                const GroupContext& context) {
  // Without GROUP BY there is one group even if no row came, which is why COUNT(*) over an empty
  // input still gives a row with 0. With GROUP BY, an empty input gives no groups.
  if (group_by.empty()) {
    Group all;
    all.reserve(rows.size());
    for (const Row& r : rows) all.push_back(&r);
    std::vector<Group> out;
    out.push_back(std::move(all));
    return out;
  }
  const GroupKeyMaker maker(group_by, context);
  GroupIndex index;
  std::vector<Group> groups;
  Row key;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    ORV_CHECK(poll_cancel(context.cancel(), r));
    const Row& row = rows[r];
    ORV_CHECK(maker.key_of(row, key));
    bool added = false;
    const std::size_t g = index.find_or_add(key, added);
    if (added) groups.emplace_back();
    groups[g].push_back(&row);
  }
  std::vector<Group> sorted;
  sorted.reserve(groups.size());
  // Each position occurs once in the order, so every group can be moved out without copying its
  // row list.
  for (std::size_t i : ascending_key_order(index.keys())) sorted.push_back(std::move(groups[i]));
  return sorted;
}

Result<Expr, SqlError> replace_aggregates(const Expr& expr, GroupRows rows, const GroupContext& context) {
  // The same expression is evaluated again for the next group, so the literals go into a clone.
  Expr copy = expr.clone();
  ORV_CHECK(rewrite_aggregates(copy, rows, context));
  return copy;
}

Result<Value, SqlError> eval_group_expr(const Expr& expr, GroupRows rows, const GroupContext& context) {
  Row nulls;
  std::span<const Value> row;
  if (rows.empty()) {
    nulls.resize(context.row_width);
    row = nulls;
  } else {
    row = *rows[0];
  }
  if (!expr.contains_aggregate(false)) {
    // Skips the evaluator for a plain column, which takes its value from the group's first row.
    if (const auto pos = eval::direct_column(expr, context.scope); pos && *pos < row.size()) return row[*pos];
    return eval_on_row(expr, row, context.scope, context);
  }
  // Aggregates run over all the group's rows, while the rewritten expression sees the first row
  // alone.
  const Expr rewritten = ORV_TRY(replace_aggregates(expr, rows, context));
  return eval_on_row(rewritten, row, context.scope, context);
}

// Tries the condition on the group's source rows first and turns to output names only if a column
// was not found. With SUM(x) AS total and HAVING total > 10, `total` is no source column, so the
// select list is evaluated and the condition is run against that row. Any other error is returned
// at once.
Result<bool, SqlError> eval_having(const Expr& having, std::span<const SelectItem> items, GroupRows rows,
                                   const GroupContext& context) {
  auto first = eval_group_expr(having, rows, context);
  if (first) return holds(*first);
  if (!first.error().is<SqlError::ColumnNotFound>()) return std::unexpected(std::move(first.error()));
  std::vector<SelectItem> kept;
  Row output_row;
  for (const SelectItem& item : items) {
    const auto* e = item.expression();
    // Stars and items with window calls have no value at this stage. They are left out of both
    // lists, so the described columns still match the values by position.
    if (!e || has_window_call(e->expr)) continue;
    output_row.push_back(ORV_TRY(eval_group_expr(e->expr, rows, context)));
    kept.push_back(item);
  }
  const std::vector<TableColumn> outputs = describe_select_output(kept, context.columns);
  auto over_output = eval_over_output(having, outputs, output_row, rows, context);
  if (!over_output) return std::unexpected(output_name_refusal(having, std::move(first.error()), over_output.error()));
  return holds(*over_output);
}

Result<QueryResult, SqlError> execute_aggregation(std::span<const Row> rows, const frontend::SelectStmt& select,
                                                  const GroupContext& context) {
  ORV_CHECK(check_cancel(context.cancel()));
  const std::vector<Expr> group_by = ORV_TRY(resolve_group_by(select.group_by, select.columns, context.scope));
  const std::vector<Group> groups = ORV_TRY(group_rows(rows, group_by, context));
  GroupSource source;
  source.count = groups.size();
  // These callbacks refer to `groups` and `context` by reference, which holds because
  // grouped_result is done with them before this function returns.
  source.eval = [&](const Expr& e, std::size_t g) { return eval_group_expr(e, groups[g], context); };
  source.rows = [&](std::size_t g) { return GroupRows(groups[g]); };
  return grouped_result(source, select, context);
}

Result<QueryResult, SqlError> grouped_result(const GroupSource& groups, const frontend::SelectStmt& select,
                                             const GroupContext& context) {
  // Building and finishing are separate steps: append_grouped_rows only adds to its target, so the
  // groups of several sources can be gathered before one finish.
  GroupedRows grouped;
  ORV_CHECK(append_grouped_rows(groups, select, context, grouped));
  return finish_grouped_rows(std::move(grouped), select, context);
}

// Keeps rows and sort_keys parallel: with ORDER BY there is one key per kept row, and without it
// sort_keys gains nothing.
Result<void, SqlError> append_grouped_rows(const GroupSource& groups, const frontend::SelectStmt& select,
                                           const GroupContext& context, GroupedRows& into) {
  const std::vector<TableColumn> outputs = describe_select_output(select.columns, context.columns);
  const ColumnMap output_map(outputs);
  const std::vector<OrderKey> order =
      ORV_TRY(resolve_order_keys(select.order_by, outputs, output_map, context.scope));

  for (std::size_t g = 0; g < groups.count; ++g) {
    ORV_CHECK(poll_cancel(context.cancel(), g));
    const GroupRows group = groups.rows(g);
    Row out;
    out.reserve(outputs.size());
    for (const SelectItem& item : select.columns) {
      const auto* e = item.expression();
      if (!e) return std::unexpected(SqlError(SqlError::Unsupported{"SELECT * with GROUP BY"}));
      out.push_back(ORV_TRY(groups.eval(e->expr, g)));
    }
    // The output row is complete by now, because the fallback below reads it when HAVING uses an
    // output name.
    if (select.having) {
      auto held = groups.eval(*select.having, g);
      if (!held && held.error().is<SqlError::ColumnNotFound>()) {
        auto over_output = eval_over_output(*select.having, outputs, out, group, context);
        if (!over_output) {
          held = std::unexpected(output_name_refusal(*select.having, std::move(held.error()), over_output.error()));
        } else {
          held = std::move(over_output);
        }
      }
      if (!held) return std::unexpected(std::move(held.error()));
      // A rejected group leaves before its key or row is stored, which keeps the two lists in
      // step.
      if (!holds(*held)) continue;
    }
    if (!order.empty()) {
      Row key;
      for (std::size_t i = 0; i < order.size(); ++i) {
        if (order[i].output) {
          // Copied rather than moved, since the value is still part of the output row.
          key.push_back(out[*order[i].output]);
        } else {
          key.push_back(ORV_TRY(groups.eval(select.order_by[i].expr, g)));
        }
      }
      into.sort_keys.push_back(std::move(key));
    }
    into.rows.push_back(std::move(out));
  }
  return {};
}

Result<QueryResult, SqlError> finish_grouped_rows(GroupedRows grouped, const frontend::SelectStmt& select,
                                                  const GroupContext& context) {
  const std::vector<TableColumn> outputs = describe_select_output(select.columns, context.columns);
  const ColumnMap output_map(outputs);
  const std::vector<OrderKey> order =
      ORV_TRY(resolve_order_keys(select.order_by, outputs, output_map, context.scope));
  QueryResult result;
  result.rows = std::move(grouped.rows);
  std::vector<Row>& sort_keys = grouped.sort_keys;
  if (select.distinct) {
    const std::vector<Collation> collations = select_list_collations(select.columns, context.scope);
    // DISTINCT runs before the row window: from a, a, b with LIMIT 2 the answer is a, b, whereas
    // cutting first would leave a alone. The sort keys are passed along so that they can lose the
    // same entries as the rows.
    ORV_CHECK(distinct_rows_cancellable(result.rows, order.empty() ? nullptr : &sort_keys, collations,
                                        context.cancel()));
  }
  if (!order.empty()) {
    KeyCollations collations;
    for (const OrderKey& k : order) collations.push_back(k.collation);
    // No row limit is given here, so all rows are ordered before the window below takes its OFFSET
    // and LIMIT.
    ORV_CHECK(select_top_k_rows(result.rows, sort_keys, select.order_by, collations, std::nullopt, context.cancel()));
  }
  ORV_CHECK(check_cancel(context.cancel()));
  const RowWindow window = ORV_TRY(eval_row_window(select, context.settings));
  window.apply(result.rows);
  result.columns = grouped_output_names(select.columns);
  ORV_CHECK(check_cancel(context.cancel()));
  return result;
}

// Trims gathered rows to the first `keep` in result order and leaves rows and keys parallel, so
// more groups can be appended afterwards. With `keep` rows or fewer nothing happens, not even a
// sort.
Result<void, SqlError> keep_first_grouped_rows(GroupedRows& grouped, std::size_t keep,
                                               const frontend::SelectStmt& select, const GroupContext& context) {
  // DISTINCT is ruled out because the kept rows might be duplicates, and the rows cut off could
  // then be missing from the final result.
  if (select.distinct) unreachable("rows kept before DISTINCT");
  if (grouped.rows.size() <= keep) return {};
  if (select.order_by.empty()) {
    // Without ORDER BY the rows stand in group order and have no keys, so cutting the tail is
    // enough.
    grouped.rows.resize(keep);
    return {};
  }
  const std::vector<TableColumn> outputs = describe_select_output(select.columns, context.columns);
  const ColumnMap output_map(outputs);
  const std::vector<OrderKey> order =
      ORV_TRY(resolve_order_keys(select.order_by, outputs, output_map, context.scope));
  KeyCollations collations;
  for (const OrderKey& k : order) collations.push_back(k.collation);
  // Each row carries its key through the sort, which moves rows only.
  for (std::size_t i = 0; i < grouped.rows.size(); ++i) {
    for (const Value& v : grouped.sort_keys[i]) grouped.rows[i].push_back(v);
  }
  std::vector<Row> keys = std::move(grouped.sort_keys);
  grouped.sort_keys.clear();
  const Result<void, SqlError> sorted =
      select_top_k_rows(grouped.rows, keys, select.order_by, collations, keep, context.cancel());
  // `keys` served the comparison only; the keys wanted from here on are the copies that travelled
  // inside the rows. If the sort failed, the rows are still widened and sort_keys is empty, so
  // `grouped` must not be used further.
  keys.clear();
  if (!sorted) return sorted;
  for (Row& row : grouped.rows) {
    // The key values sit at the end of the row: two output columns and one ORDER BY item make
    // three values, and 3 - 1 = 2 is where the key starts. The tail moves back into sort_keys
    // before the row is cut to its output width.
    const std::size_t width = row.size() - order.size();
    grouped.sort_keys.emplace_back(std::make_move_iterator(row.begin() + static_cast<std::ptrdiff_t>(width)),
                                   std::make_move_iterator(row.end()));
    row.resize(width);
  }
  return {};
}

}  // namespace orvanta::sql::select
