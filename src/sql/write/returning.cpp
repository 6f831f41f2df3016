/*
 * Turns the rows that a write collected into the rows of its RETURNING list. The column names and
 * the projected values come from separate walks over the same items, so both have to expand a star
 * item to the same columns in the same order, or names and values drift apart. The name check
 * needs only the schema and can run before any row exists, while the projection evaluates the
 * items against each OLD and NEW pair.
 */
#include "sql/write/returning.h"

#include "sql/eval/eval_context.h"
#include "sql/eval/evaluator.h"
#include "common/identifier.h"
#include "sql/frontend/expr_walk.h"
#include "sql/frontend/query.h"
#include "sql/rows/column_map.h"

namespace orvanta::sql::write {

namespace {

using frontend::SelectItem;

void append_row_or_nulls(const std::optional<Row>& row, std::size_t width, Row& out) {
  if (row) {
    out.insert(out.end(), row->begin(), row->end());
  } else {
    // Default-made values stand in for the absent row, so the output keeps its width: for a table
    // of 3 columns, OLD.* of an inserted row adds 3 of them.
    out.resize(out.size() + width);
  }
}

}  // namespace

std::vector<std::string> returning_columns(const TableSchema& schema,
                                           std::span<const SelectItem> items) {
  std::vector<std::string> names;
  for (const SelectItem& item : items) {
    if (const auto* e = item.expression()) {
      names.push_back(frontend::output_name(*e));
    } else {
      // `*`, NEW.* and OLD.* all give the plain column names, so RETURNING OLD.*, NEW.* over
      // columns a and b yields a, b, a, b.
      for (const TableColumn& c : schema.columns) names.push_back(c.name);
    }
  }
  return names;
}

Result<void, SqlError> check_returning_names(const TableSchema& schema, std::span<const SelectItem> items) {
  class Names final : public frontend::ExprVisitor {
   public:
    explicit Names(const ColumnMap& columns) : columns_(columns) {}
    std::optional<SqlError> error;

    frontend::WalkStep visit(const Expr& e) override {
      if (e.is<Expr::InSubquery>() || e.is<Expr::Exists>() || e.is<Expr::ScalarSubquery>()) {
        return frontend::WalkStep::SkipChildren;
      }
      // Starts as a success, so a node that is no column reference falls through to Continue.
      Result<std::size_t, SqlError> at = std::size_t{0};
      if (const auto* c = e.as<Expr::Column>()) {
        at = columns_.resolve(c->name);
      } else if (const auto* q = e.as<Expr::QualifiedColumn>()) {
        const bool row_qualifier = eq_ignore_ascii_case(q->table, "new") || eq_ignore_ascii_case(q->table, "old");
        // NEW and OLD are not table names to the column map, so the qualifier is dropped and the
        // column is looked up alone in lower case: NEW.Price resolves as price.
        at = row_qualifier ? columns_.resolve(ascii_lowercase(q->column).view())
                           : columns_.resolve_qualified(q->table, q->column);
      }
      if (at) return frontend::WalkStep::Continue;
      error = std::move(at).error();
      return frontend::WalkStep::Stop;
    }

   private:
    const ColumnMap& columns_;
  } names(schema.column_map());
  for (const SelectItem& item : items) {
    const auto* e = item.expression();
    if (e == nullptr) continue;
    frontend::walk(e->expr, names);
    if (names.error) return std::unexpected(std::move(*names.error));
  }
  return {};
}

Result<QueryRows, SqlError> project_returning(const TableSchema& schema,
                                              std::span<const SelectItem> items,
                                              std::span<const ReturningRow> rows,
                                              const CancelTokenRef& cancel) {
  QueryRows out;
  out.columns = returning_columns(schema, items);
  out.rows.reserve(rows.size());
  const ColumnMap& columns = schema.column_map();
  const std::size_t width = schema.columns.size();
  for (const ReturningRow& r : rows) {
    if (cancel_requested(cancel)) return std::unexpected(cancelled_error());
    const std::optional<Row>& current = r.new_row ? r.new_row : r.old_row;
    Row projected;
    projected.reserve(out.columns.size());
    for (const SelectItem& item : items) {
      if (const auto* e = item.expression()) {
        eval::EvalScope scope;
        scope.columns = &columns;
        if (current) scope.row = *current;
        scope.trigger_columns = &columns;
        // An absent row stays unset in the scope instead of passing as an empty one.
        if (r.old_row) scope.old_row = std::span<const Value>(*r.old_row);
        if (r.new_row) scope.new_row = std::span<const Value>(*r.new_row);
        projected.push_back(ORV_TRY(eval::eval_expr_in_context(e->expr, eval::EvalEnv{scope})));
      } else if (std::holds_alternative<SelectItem::AllColumns>(item.item)) {
        append_row_or_nulls(current, width, projected);
      } else if (std::holds_alternative<SelectItem::AllFromNew>(item.item)) {
        append_row_or_nulls(r.new_row, width, projected);
      } else {
        append_row_or_nulls(r.old_row, width, projected);
      }
    }
    out.rows.push_back(std::move(projected));
  }
  return out;
}

}  // namespace orvanta::sql::write
