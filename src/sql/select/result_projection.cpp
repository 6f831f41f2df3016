// The four projection plans.
#include "sql/select/result_projection.h"

#include <optional>
#include <string>
#include <unordered_set>

#include "common/identifier.h"
#include "sql/rows/column_map.h"
#include "sql/eval/eval_context.h"
#include "sql/frontend/query.h"
#include "sql/select/output_columns.h"
#include "sql/select/output_producers.h"
#include "sql/select/select_context.h"
#include "sql/rows/table_schema.h"

namespace orvanta::sql::select {

using frontend::SelectItem;

namespace {

// The lengths are compared first, so a mere prefix does not count as the same name.
bool projection_same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && eq_ignore_ascii_case(a, b);
}

// `scope_name` is `name` or ends in "." followed by it.
bool matches_short(std::string_view scope_name, std::string_view name) {
  if (projection_same_name(scope_name, name)) return true;
  // Keeps the unsigned subtraction below from wrapping. For scope name `t.id` and name `id`, dot
  // is 4 - 2 - 1 = 1, the character there is '.', and the rest `id` matches.
  if (scope_name.size() <= name.size()) return false;
  const std::size_t dot = scope_name.size() - name.size() - 1;
  return scope_name[dot] == '.' && projection_same_name(scope_name.substr(dot + 1), name);
}

// Item `i` names scope column `i` and no other.
bool names_own_column(const SelectItem& item, std::span<const TableColumn> scope, std::size_t i) {
  const SelectItem::Expression* e = item.expression();
  if (e == nullptr) return false;
  if (const auto* c = e->expr.as<Expr::Column>()) {
    std::optional<std::size_t> match;
    for (std::size_t k = 0; k < scope.size(); ++k) {
      if (!matches_short(scope[k].name, c->name)) continue;
      // A second match makes the bare name ambiguous: `id` over `t.id` and `u.id` is not an
      // identity item, even at position 0.
      if (match) return false;
      match = k;
    }
    // An empty optional compares unequal to any index, so a name without a match gives false here.
    return match == i;
  }
  if (const auto* q = e->expr.as<Expr::QualifiedColumn>()) {
    const std::string joined = q->table + "." + q->column;
    return projection_same_name(scope[i].name, joined);
  }
  return false;
}

bool is_identity(std::span<const TableColumn> scope, std::span<const SelectItem> items) {
  // Equal sizes also keep `scope[i]` in range inside names_own_column.
  if (items.size() != scope.size()) return false;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!names_own_column(items[i], scope, i)) return false;
  }
  return true;
}

bool is_star(std::span<const SelectItem> items) {
  // Only a lone `*` counts. `*, a` goes on to the other tests.
  return items.size() == 1 && std::holds_alternative<SelectItem::AllColumns>(items[0].item);
}

// Input positions of the slot plan, in output order; none when some item is
// not a plain reference or a position repeats.
std::optional<std::vector<std::size_t>> slot_positions(std::span<const TableColumn> scope,
                                                       std::span<const SelectItem> items,
                                                       bool has_resolver) {
  const ColumnMap map(scope);
  std::vector<std::size_t> slots;
  std::unordered_set<std::size_t> used;
  auto take = [&](std::size_t p) {
    // A position may be taken once because move_slots moves values out of the input row, and a
    // second read would find a moved-from value. `SELECT a, a` therefore ends in the general plan,
    // as does `*, a`.
    if (!used.insert(p).second) return false;
    slots.push_back(p);
    return true;
  };
  for (const SelectItem& item : items) {
    if (std::holds_alternative<SelectItem::AllColumns>(item.item)) {
      for (std::size_t p = 0; p < scope.size(); ++p) {
        if (!take(p)) return std::nullopt;
      }
      continue;
    }
    const SelectItem::Expression* e = item.expression();
    if (e == nullptr) return std::nullopt;  // old.* and new.*
    std::optional<std::size_t> p;
    if (const auto* ref = e->expr.as<Expr::InputRef>()) {
      // An input reference brings its own index, which has not been compared with the scope width
      // at this point.
      p = ref->index;
    } else if (e->expr.is<Expr::Column>() || e->expr.is<Expr::QualifiedColumn>()) {
      p = resolve_column_expr(e->expr, map);
    }
    // A name that does not resolve raises no error here. It only rules out the slot plan, and the
    // item is left to expression evaluation.
    if (!p || !take(*p)) return std::nullopt;
  }
  if (has_resolver) {
    for (std::size_t p : slots) {
      if (p >= scope.size()) return std::nullopt;  // a subquery slot only the resolver answers
    }
  }
  return slots;
}

bool is_leading_identity(std::span<const std::size_t> slots, std::size_t width) {
  // Holds for exactly 0, 1, ..., width - 1. Input references in order reach this without passing
  // is_identity, and their rows can then be trimmed instead of rebuilt.
  if (slots.size() != width) return false;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (slots[i] != i) return false;
  }
  return true;
}

Result<std::vector<Row>, SqlError> cut_rows(std::vector<Row> rows, std::size_t width,
                                            const CancelFlag* cancel) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (poll_due(i) && is_cancelled(cancel)) return std::unexpected(cancelled_error());
    // Values past the scope are dropped from the end of the row. A row already at or below the
    // width keeps its length.
    if (rows[i].size() > width) rows[i].resize(width);
  }
  // Catches a cancel raised after the last poll in the loop, so complete rows are not returned for
  // a cancelled query.
  if (is_cancelled(cancel)) return std::unexpected(cancelled_error());
  return rows;
}

bool strictly_ascending(std::span<const std::size_t> slots) {
  for (std::size_t i = 1; i < slots.size(); ++i) {
    if (slots[i] <= slots[i - 1]) return false;
  }
  // False for an empty list, which lets move_slots call `slots.back()` once this has held.
  return !slots.empty();
}

Result<std::vector<Row>, SqlError> move_slots(std::vector<Row> rows, std::span<const std::size_t> slots,
                                              const CancelFlag* cancel) {
  // Ascending slots that are at least half of a row are compacted in place:
  // slot k is never below k, so each value moves towards the front over one
  // no later slot reads, and the row keeps at most twice the storage its
  // slots alone would take.
  const bool ascending = strictly_ascending(slots);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (poll_due(i) && is_cancelled(cancel)) return std::unexpected(cancelled_error());
    // Tested for each row, since widths may differ; the last slot is the largest, so it bounds
    // them all. Slots {0, 2, 3} in a row of 5 pass (6 >= 5): values 2 and 3 move to places 1 and
    // 2, and the row shrinks to 3. Slots {1, 3} in a row of 8 fail (4 < 8), so a new small row is
    // built.
    if (ascending && slots.back() < rows[i].size() && slots.size() * 2 >= rows[i].size()) {
      Row& row = rows[i];
      for (std::size_t k = 0; k < slots.size(); ++k) {
        // A value already in place is skipped, because moving it onto itself could lose it.
        if (slots[k] != k) row[k] = std::move(row[slots[k]]);
      }
      row.resize(slots.size());
      continue;
    }
    Row out;
    out.reserve(slots.size());
    for (std::size_t p : slots) {
      // Slots beyond the scope can arrive when there is no resolver, so the real row length
      // decides. One row that is too short fails the whole projection.
      if (p >= rows[i].size()) {
        return std::unexpected(
            SqlError(SqlError::Plan{"input slot " + std::to_string(p) + " is outside the projection row"}));
      }
      out.push_back(std::move(rows[i][p]));
    }
    rows[i] = std::move(out);
  }
  if (is_cancelled(cancel)) return std::unexpected(cancelled_error());
  return rows;
}

Result<std::vector<Row>, SqlError> evaluate_items(std::span<const TableColumn> scope,
                                                  std::span<const SelectItem> items,
                                                  std::vector<Row> rows,
                                                  const SelectContext& context) {
  const ColumnMap map(scope);
  // The producers are built once and reused for each row. An item that is not an expression
  // expands to one copy per scope column, the same expansion projection_names makes, so names and
  // values stay aligned.
  std::vector<OutputProducer> producers;
  for (const SelectItem& item : items) {
    if (const SelectItem::Expression* e = item.expression()) {
      producers.push_back(OutputProducer::expression(e->expr));
    } else {
      for (std::size_t p = 0; p < scope.size(); ++p) producers.push_back(OutputProducer::column_copy(p));
    }
  }
  // The scope is given the address of `map`, so `map` has to outlive the row loop.
  eval::EvalScope eval_scope = make_eval_scope(context, &map);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (poll_due(i) && is_cancelled(context.cancel)) return std::unexpected(cancelled_error());
    if (rows[i].size() < scope.size()) rows[i].resize(scope.size());  // short rows read NULL
    Row out;
    out.reserve(producers.size());
    for (const OutputProducer& producer : producers) {
      Value v = ORV_TRY(producer.produce(rows[i], eval_scope, context.resolver));
      out.push_back(std::move(v));
    }
    // The input row is replaced only after the last producer has run, because several items may
    // read the same column.
    rows[i] = std::move(out);
  }
  if (is_cancelled(context.cancel)) return std::unexpected(cancelled_error());
  return rows;
}

}  // namespace

ProjectionPlan choose_projection_plan(std::span<const TableColumn> scope,
                                      std::span<const SelectItem> items, bool has_resolver) {
  // build_projection repeats this order of tests instead of calling this function, so a change to
  // one must be made in the other. Star and Identity need no slot lookup and are tried first.
  if (is_star(items)) return ProjectionPlan::Star;
  if (is_identity(scope, items)) return ProjectionPlan::Identity;
  if (slot_positions(scope, items, has_resolver)) return ProjectionPlan::Slots;
  return ProjectionPlan::General;
}

std::vector<std::string> projection_names(std::span<const TableColumn> scope,
                                          std::span<const SelectItem> items) {
  std::vector<std::string> names;
  for (const SelectItem& item : items) {
    if (const SelectItem::Expression* e = item.expression()) {
      names.push_back(frontend::output_name(*e));
    } else {
      // Scope names are copied as they stand, so a column held as `t.id` keeps its qualifier in
      // the output.
      for (const TableColumn& c : scope) names.push_back(c.name);
    }
  }
  return names;
}

Result<QueryResult, SqlError> build_projection(std::span<const TableColumn> scope,
                                               std::span<const SelectItem> items,
                                               std::vector<Row> rows, const SelectContext& context) {
  if (is_cancelled(context.cancel)) return std::unexpected(cancelled_error());
  QueryResult result;
  // The names come from the scope and the items alone, so a result without rows still has its
  // columns.
  result.columns = projection_names(scope, items);
  const bool has_resolver = context.resolver != nullptr;
  if (is_star(items) || is_identity(scope, items)) {
    result.rows = ORV_TRY(cut_rows(std::move(rows), scope.size(), context.cancel));
    return result;
  }
  if (const auto slots = slot_positions(scope, items, has_resolver)) {
    if (is_leading_identity(*slots, scope.size())) {
      result.rows = ORV_TRY(cut_rows(std::move(rows), scope.size(), context.cancel));
    } else {
      result.rows = ORV_TRY(move_slots(std::move(rows), *slots, context.cancel));
    }
    return result;
  }
  // Only this plan evaluates expressions, and only here is the resolver passed on; the plans above
  // use it at most as a yes or no.
  result.rows = ORV_TRY(evaluate_items(scope, items, std::move(rows), context));
  return result;
}

}  // namespace orvanta::sql::select
