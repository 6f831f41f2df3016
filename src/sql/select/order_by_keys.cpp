// ORDER BY key vectors, key collations and the single-column shortcuts.
#include "sql/select/order_by_keys.h"

#include <string>

#include "common/identifier.h"
#include "sql/rows/column_map.h"
#include "sql/eval/collation.h"
#include "sql/eval/eval_context.h"
#include "sql/eval/evaluator.h"
#include "sql/frontend/expr.h"
#include "sql/rows/key_encoding.h"
#include "sql/select/output_columns.h"
#include "sql/select/select_context.h"

namespace orvanta::sql::select {

using frontend::OrderByItem;

namespace {

// When this is true the key comes from a result column, and item.expr must not be used to compute
// it.
bool names_output(const OrderByItem& item) {
  return item.output_ordinal.has_value() || item.output_name.has_value();
}

Result<std::size_t, SqlError> resolve_output_name(const std::string& name, const ColumnMap& columns) {
  return columns.resolve(ascii_lowercase(name).view());
}

// The declared collation of an expression item: COLLATE, else the column it
// names, else Binary.
std::optional<Collation> expression_collation(const Expr& expr, const ColumnMap& columns) {
  if (auto c = eval::expr_explicit_collation(expr)) return c;
  if (auto c = eval::expr_column_collation(expr, columns)) return c;
  return Collation::Binary;
}

// Splits bare columns between the two shortcuts: collated_sort_column takes those for which this
// is true, plain_sort_column the rest, so at most one of them accepts a given column.
bool folds_text(Collation c) { return c == Collation::NoCase || c == Collation::Rtrim; }

}  // namespace

bool effective_nulls_first(const OrderByItem& item) noexcept {
  // An explicit placement is not flipped by the direction: DESC NULLS FIRST still gives true,
  // while plain DESC gives false.
  return item.nulls_first.value_or(!item.descending);
}

std::vector<sql::OrderByItem> sort_directions(std::span<const OrderByItem> items) {
  std::vector<sql::OrderByItem> out;
  out.reserve(items.size());
  for (const OrderByItem& item : items) {
    sql::OrderByItem d;
    d.descending = item.descending;
    // The placement is settled here, so comparators need no default of their own: `a, b DESC`
    // becomes ascending with First, then descending with Last.
    d.nulls = effective_nulls_first(item) ? NullsOrder::First : NullsOrder::Last;
    out.push_back(d);
  }
  return out;
}

SqlError order_by_position_error(std::size_t zero_based) {
  // Ordinals are stored zero-based, so a stored 3 is reported as position 4, the number the user
  // wrote.
  return invalid_value("ORDER BY position " + std::to_string(zero_based + 1) + " out of range");
}

std::optional<std::size_t> single_sort_column(std::span<const OrderByItem> items,
                                              const ColumnMap& columns) {
  if (items.size() != 1) return std::nullopt;
  const OrderByItem& item = items[0];
  if (item.output_ordinal) {
    // With three columns, ORDER BY 4 arrives as ordinal 3 and gives none here; the caller then
    // falls back to the general path, where key_of_item reports the position error.
    if (*item.output_ordinal >= columns.size()) return std::nullopt;
    return *item.output_ordinal;
  }
  if (item.output_name) {
    auto p = resolve_output_name(*item.output_name, columns);
    return p ? std::optional<std::size_t>(*p) : std::nullopt;
  }
  if (const auto* c = item.expr.as<Expr::Column>()) {
    auto p = columns.resolve(ascii_lowercase(c->name).view());
    return p ? std::optional<std::size_t>(*p) : std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::size_t> plain_sort_column(std::span<const OrderByItem> items,
                                             const ColumnMap& columns) {
  const auto p = single_sort_column(items, columns);
  if (!p || folds_text(columns.collation(*p))) return std::nullopt;
  return p;
}

std::optional<std::pair<std::size_t, Collation>> collated_sort_column(
    std::span<const OrderByItem> items, const ColumnMap& columns) {
  // single_sort_column also gives none for an empty list, so the count must be checked here before
  // items[0] is read below.
  if (items.size() != 1) return std::nullopt;
  if (auto p = single_sort_column(items, columns)) {
    const Collation c = columns.collation(*p);
    if (folds_text(c)) return std::pair{*p, c};
    // A resolved column that does not fold belongs to plain_sort_column. It cannot carry a
    // COLLATE, because single_sort_column accepts no wrapped expression.
    return std::nullopt;
  }
  const OrderByItem& item = items[0];
  // Reaching this point means the position or name did not resolve. Giving none sends the item to
  // the general path, which reports the error.
  if (names_output(item)) return std::nullopt;
  const auto* collate = item.expr.as<Expr::Collate>();
  if (collate == nullptr || !collate->expr) return std::nullopt;
  const auto* c = collate->expr->as<Expr::Column>();
  if (c == nullptr) return std::nullopt;
  auto p = columns.resolve(ascii_lowercase(c->name).view());
  if (!p) return std::nullopt;
  // The written COLLATE wins over the declared collation and may itself be Binary, as in `name
  // COLLATE BINARY` over a NoCase column.
  return std::pair{*p, collate->collation};
}

Result<std::vector<PreparedSortKey>, SqlError> collated_sort_keys(std::span<const Row> rows,
                                                                  std::size_t column,
                                                                  Collation collation,
                                                                  const CancelFlag* cancel) {
  // A key left as constructed stands for a value that is neither NULL nor text. Every row must
  // reach `column`, since the loop indexes without a check; order_rows confirms this with
  // all_rows_reach first.
  std::vector<PreparedSortKey> keys(rows.size());
  std::string storage;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (poll_due(i) && is_cancelled(cancel)) return std::unexpected(cancelled_error());
    PreparedSortKey& key = keys[i];
    const Value& v = rows[i][column];
    if (v.is_null()) {
      key.kind = PreparedSortKey::Kind::Null;
    } else if (v.is(TypeTag::Text)) {
      key.kind = PreparedSortKey::Kind::Bytes;
      const std::string_view folded = collation_key(collation, v.as_text(), storage);
      // The bytes are copied because the folded view may point into `storage`, which the next row
      // reuses.
      key.bytes.assign(folded.begin(), folded.end());
    }
  }
  // Catches a cancel raised after the last poll in the loop: with 300 rows that poll is at row
  // 256, and a later cancel would otherwise be returned as success.
  if (is_cancelled(cancel)) return std::unexpected(cancelled_error());
  return keys;
}

namespace {

// sort_key_of_item with the scope built by the caller once per row loop.
Result<Value, SqlError> key_of_item(const OrderByItem& item, std::span<const Value> row,
                                    const ColumnMap& columns, eval::EvalScope& scope,
                                    eval::SubqueryResolver* resolver) {
  if (item.output_ordinal) {
    if (*item.output_ordinal >= row.size()) {
      return std::unexpected(order_by_position_error(*item.output_ordinal));
    }
    return row[*item.output_ordinal];
  }
  if (item.output_name) {
    const std::size_t p = ORV_TRY(resolve_output_name(*item.output_name, columns));
    // The name resolves against the column map, not the row, so a row shorter than the map needs
    // its own check before it is indexed.
    if (p >= row.size()) {
      return std::unexpected(invalid_value("ORDER BY column `" + *item.output_name + "` is outside the row"));
    }
    return row[p];
  }
  // The scope is reused from row to row, so the row must be set before each evaluation or the
  // expression would read an earlier one.
  scope.row = row;
  return eval::eval_expr_in_context(item.expr, eval::EvalEnv{scope, resolver});
}

}  // namespace

Result<Value, SqlError> sort_key_of_item(const OrderByItem& item, std::span<const Value> row,
                                         const ColumnMap& columns, const SelectContext& context) {
  // Builds a scope on every call, which suits a single row; compute_sort_keys builds one and
  // shares it over all rows.
  eval::EvalScope scope = make_eval_scope(context, &columns);
  return key_of_item(item, row, columns, scope, context.resolver);
}

Result<SortKeys, SqlError> compute_sort_keys(std::span<const Row> rows,
                                             std::span<const OrderByItem> items,
                                             const ColumnMap& columns,
                                             const SelectContext& context) {
  // Items that are column references are resolved once and copied, as
  // evaluation would read them.
  std::vector<std::optional<std::size_t>> direct(items.size());
  for (std::size_t k = 0; k < items.size(); ++k) {
    const OrderByItem& item = items[k];
    // Items naming an output column keep an empty slot, so they go through key_of_item and its
    // range checks.
    if (!names_output(item)) direct[k] = eval::direct_column(item.expr, columns);
  }
  SortKeys keys;
  keys.reserve(rows.size());
  eval::EvalScope scope = make_eval_scope(context, &columns);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (poll_due(i) && is_cancelled(context.cancel)) return std::unexpected(cancelled_error());
    Row key;
    key.reserve(items.size());
    for (std::size_t k = 0; k < items.size(); ++k) {
      // A row too short for the resolved column is not indexed; it takes the evaluating path
      // below, which decides the value or the error.
      if (direct[k] && *direct[k] < rows[i].size()) {
        key.push_back(rows[i][*direct[k]]);
        continue;
      }
      Value v = ORV_TRY(key_of_item(items[k], rows[i], columns, scope, context.resolver));
      key.push_back(std::move(v));
    }
    keys.push_back(std::move(key));
  }
  if (is_cancelled(context.cancel)) return std::unexpected(cancelled_error());
  return keys;
}

KeyCollations order_by_collations(std::span<const OrderByItem> items, const ColumnMap& columns) {
  KeyCollations out;
  out.reserve(items.size());
  for (const OrderByItem& item : items) {
    if (item.output_ordinal) {
      // The position is not range-checked here. order_rows calls compute_sort_keys first, and that
      // rejects a position past the end of a row.
      out.push_back(columns.collation(*item.output_ordinal));
      continue;
    }
    if (item.output_name) {
      // This function cannot return an error, so an unresolved name drops to the expression's
      // collation; computing the key is what reports it.
      if (auto p = resolve_output_name(*item.output_name, columns)) {
        out.push_back(columns.collation(*p));
        continue;
      }
    }
    out.push_back(expression_collation(item.expr, columns));
  }
  return out;
}

Result<SortKeys, SqlError> pre_projection_sort_keys(std::span<const Row> rows,
                                                    std::span<const OrderByItem> items,
                                                    const ColumnMap& source_columns,
                                                    const SelectContext& context) {
  SortKeys keys;
  keys.reserve(rows.size());
  eval::EvalScope scope = make_eval_scope(context, &source_columns);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (poll_due(i) && is_cancelled(context.cancel)) return std::unexpected(cancelled_error());
    scope.row = rows[i];
    Row key;
    key.reserve(items.size());
    for (const OrderByItem& item : items) {
      if (names_output(item)) {
        // The NULL keeps slot k matched to item k. For `ORDER BY 2, price` the key starts as
        // {NULL, price}, and bind_output_sort_keys later fills slot 0 in place.
        key.emplace_back();
        continue;
      }
      Value v = ORV_TRY(eval::eval_expr_in_context(item.expr, eval::EvalEnv{scope, context.resolver}));
      key.push_back(std::move(v));
    }
    keys.push_back(std::move(key));
  }
  if (is_cancelled(context.cancel)) return std::unexpected(cancelled_error());
  return keys;
}

Result<void, SqlError> bind_output_sort_keys(SortKeys& keys, std::span<const OrderByItem> items,
                                             std::span<const Row> projected,
                                             const ColumnMap& output_columns,
                                             const CancelFlag* cancel) {
  // Items form the outer loop so that each is resolved once, not once per row. An error or cancel
  // partway leaves earlier items already bound in `keys`, so the caller must not sort by them
  // after a failure.
  for (std::size_t k = 0; k < items.size(); ++k) {
    const std::optional<std::size_t> p = ORV_TRY(resolve_order_by_item(items[k], output_columns));
    // An unresolved item keeps the value computed from the source row before projection.
    if (!p) continue;
    for (std::size_t i = 0; i < keys.size() && i < projected.size(); ++i) {
      if (poll_due(i) && is_cancelled(cancel)) return std::unexpected(cancelled_error());
      // Overwrites whatever step 1 stored, whether a placeholder or an evaluated value.
      keys[i][k] = *p < projected[i].size() ? projected[i][*p] : Value();
    }
    if (is_cancelled(cancel)) return std::unexpected(cancelled_error());
  }
  return {};
}

Result<KeyCollations, SqlError> output_sort_key_collations(std::span<const OrderByItem> items,
                                                           const ColumnMap& output_columns,
                                                           const ColumnMap& source_columns) {
  KeyCollations out;
  out.reserve(items.size());
  for (const OrderByItem& item : items) {
    // Uses the same resolution as bind_output_sort_keys, so the collation comes from the side that
    // supplied the value: the output column when resolved, the source columns otherwise. Changing
    // one without the other could compare values under the wrong collation.
    const std::optional<std::size_t> p = ORV_TRY(resolve_order_by_item(item, output_columns));
    if (p) {
      out.push_back(output_columns.collation(*p));
    } else {
      out.push_back(expression_collation(item.expr, source_columns));
    }
  }
  return out;
}

}  // namespace orvanta::sql::select
