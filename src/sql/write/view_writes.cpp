/*
 * Carries out INSERT, UPDATE and DELETE on a view by firing its INSTEAD OF row triggers; no row is
 * stored here directly. Each statement first makes sure such a trigger exists, then reads the view
 * for its column names and, for UPDATE and DELETE, the rows to change. UPDATE and DELETE share
 * change_view_rows(), while INSERT builds its rows from VALUES or a query. The count returned is
 * the number of rows the triggers were fired for, whatever the triggers did with them.
 */
#include "sql/write/view_writes.h"

#include <fmt/core.h>

#include "common/identifier.h"
#include "sql/catalog/catalog.h"
#include "sql/eval/eval_context.h"
#include "sql/frontend/statement.h"
#include "sql/rows/column_map.h"
#include "sql/select/query_execution.h"
#include "sql/write/insert_executor.h"
#include "sql/write/triggers.h"
#include "txn/write_txn.h"

namespace orvanta::sql::write {
namespace {

using catalog::TriggerEvent;
using catalog::TriggerTiming;

// The view's rows meeting `where` (all without one), read in the
// transaction, with their column names.
Result<QueryRows, SqlError> read_view_rows(WriteTxn& txn, const catalog::Catalog& catalog,
                                           const catalog::ViewDef& view, const std::optional<Expr>& where,
                                           std::span<const Value> params) {
  // Builds the equivalent of SELECT * FROM the view with the statement's WHERE, so the condition
  // is resolved against the view's columns by the ordinary query code.
  frontend::SelectStmt select;
  select.columns.push_back(frontend::SelectItem{frontend::SelectItem::AllColumns{}});
  select.from = view.name;
  select.where_clause = where;
  frontend::SelectQuery query;
  query.body.node = std::move(select);
  return select::run_write_query_with_params(txn, catalog, query, params);
}

// Describes the result columns well enough for name lookup and triggers: just name and position
// are set, the rest keeps its defaults. Names are lowercased because the lookups below compare
// against lowercased names.
std::vector<TableColumn> view_columns(const std::vector<std::string>& names) {
  std::vector<TableColumn> columns;
  columns.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    TableColumn column;
    column.name = ascii_lowercase(names[i]).to_string();
    column.position = static_cast<std::uint16_t>(i);
    columns.push_back(std::move(column));
  }
  return columns;
}

Result<void, SqlError> require_instead_of(const catalog::Catalog& catalog, const catalog::ViewDef& view,
                                          const FiringEvent& event, const std::string& written) {
  // Without a matching trigger there is nothing to carry out the write, so the statement is
  // refused, naming the view as the user wrote it.
  if (!has_row_triggers(catalog, view.name, TriggerTiming::InsteadOf, event)) {
    return std::unexpected(SqlError::CannotModifyView{written});
  }
  return {};
}

// Evaluates an expression with `row` as the visible columns. The row has to follow the order of
// `map`, and an empty map leaves no columns to refer to.
Result<Value, SqlError> eval_over(const Expr& expr, const ColumnMap& map, std::span<const Value> row,
                                  std::span<const Value> params) {
  eval::EvalScope scope;
  scope.columns = &map;
  scope.row = row;
  scope.params = params;
  return eval::eval_expr_in_context(expr, eval::EvalEnv{scope});
}

// UPDATE or DELETE: one firing per view row meeting the WHERE.
Result<WriteResult, SqlError> change_view_rows(WriteTxn& txn, catalog::Catalog& catalog, const catalog::ViewDef& view,
                                               const std::string& written, const std::optional<Expr>& where,
                                               const std::vector<frontend::Assignment>* assignments) {
  // The assignments pointer selects the statement: null means DELETE, and an assignment list means
  // UPDATE.
  const TriggerEvent::Kind kind = assignments != nullptr ? TriggerEvent::Kind::Update : TriggerEvent::Kind::Delete;
  // Checked before the view is read, so a view without a trigger fails without running its query.
  // The SET columns are not resolved yet; the event used for firing is built with them further
  // down.
  ORV_CHECK(require_instead_of(catalog, view, FiringEvent{kind, {}}, written));
  const std::span<const Value> params = eval::statement_params();
  // The rows are read in full before the first trigger fires, so what a trigger changes in the
  // underlying tables neither adds rows to the loop nor alters the OLD rows.
  QueryRows read = ORV_TRY(read_view_rows(txn, catalog, view, where, params));
  const std::vector<TableColumn> columns = view_columns(read.columns);
  const ColumnMap map(columns);
  std::vector<std::pair<std::size_t, const Expr*>> sets;
  std::vector<std::string> set_names;
  if (assignments != nullptr) {
    for (const auto& [name, value] : *assignments) {
      const std::string lowered = ascii_lowercase(name).to_string();
      // columns.size() stands for "not found". The search stops at the first match, so with view
      // columns a, b, a the assignment SET a goes to position 0.
      std::size_t position = columns.size();
      for (std::size_t i = 0; i < columns.size() && position == columns.size(); ++i) {
        if (columns[i].name == lowered) position = i;
      }
      if (position == columns.size()) return std::unexpected(SqlError::ColumnNotFound{name});
      // Keeps a pointer to the expression inside the statement, which outlives the loop below.
      sets.emplace_back(position, &value);
      set_names.push_back(name);
    }
  }
  const FiringEvent event{kind, set_names};
  for (const Row& old_row : read.rows) {
    if (cancel_requested(txn.cancel_token)) return std::unexpected(cancelled_error());
    if (assignments == nullptr) {
      ORV_CHECK(fire_row_triggers(txn, catalog, view.name, TriggerTiming::InsteadOf, event, &old_row, nullptr, columns));
      continue;
    }
    Row new_row = old_row;
    for (const auto& [position, value] : sets) {
      // Expressions read old_row, not the row being built, so their order does not matter: SET a =
      // b, b = a turns (1, 2) into (2, 1). If a column is assigned twice, the later value stays.
      new_row[position] = ORV_TRY(eval_over(*value, map, old_row, params));
    }
    ORV_CHECK(fire_row_triggers(txn, catalog, view.name, TriggerTiming::InsteadOf, event, &old_row, &new_row, columns));
  }
  return WriteResult{read.rows.size(), std::nullopt};
}

}  // namespace

Result<WriteResult, SqlError> insert_into_view(WriteTxn& txn, catalog::Catalog& catalog,
                                               const frontend::InsertStmt& stmt, const catalog::ViewDef& view,
                                               std::span<const Value> params, InsertQueryRunner* queries) {
  const FiringEvent event{TriggerEvent::Kind::Insert, {}};
  ORV_CHECK(require_instead_of(catalog, view, event, stmt.target_as_written()));
  // An empty span falls back to the parameters of the running statement.
  if (params.empty()) params = eval::statement_params();
  // Run for the column names; the rows it returns are not used.
  const QueryRows shape = ORV_TRY(read_view_rows(txn, catalog, view, std::nullopt, params));
  const std::vector<TableColumn> columns = view_columns(shape.columns);
  // targets[i] is the view column that receives the i-th value of a source row. Without a column
  // list the values go to the columns in order.
  std::vector<std::size_t> targets;
  if (stmt.columns.empty()) {
    for (std::size_t i = 0; i < columns.size(); ++i) targets.push_back(i);
  } else {
    for (const std::string& name : stmt.columns) {
      const std::string lowered = ascii_lowercase(name).to_string();
      std::size_t position = columns.size();
      // The last of equal names wins.
      for (std::size_t i = 0; i < columns.size(); ++i) {
        if (columns[i].name == lowered) position = i;
      }
      if (position == columns.size()) return std::unexpected(SqlError::ColumnNotFound{name});
      targets.push_back(position);
    }
  }
  auto width_error = [&](std::size_t got) {
    return std::unexpected(invalid_value(fmt::format("expected {} values, got {}", targets.size(), got)));
  };
  std::vector<Row> source;
  // The source rows are gathered completely before the first trigger fires, so an INSERT that
  // selects from the same view does not see its own effects, and an error in a later VALUES row
  // comes before any firing.
  if (const auto* query = std::get_if<frontend::InsertSource::Select>(&stmt.source.source)) {
    Result<QueryRows, SqlError> read = queries != nullptr
                                           ? queries->run(txn, catalog, query->query, params)
                                           : select::run_write_query_with_params(txn, catalog, query->query, params);
    QueryRows rows = ORV_TRY(std::move(read));
    // The width is compared on the column list, so a query of the wrong width fails even when it
    // returns no rows.
    if (rows.columns.size() != targets.size()) return width_error(rows.columns.size());
    source = std::move(rows.rows);
  } else {
    // VALUES expressions have no row to read from, hence the empty column map.
    const ColumnMap none;
    for (const std::vector<Expr>& values : std::get<frontend::InsertSource::Values>(stmt.source.source).rows) {
      if (values.size() != targets.size()) return width_error(values.size());
      Row row;
      row.reserve(values.size());
      for (const Expr& value : values) row.push_back(ORV_TRY(eval_over(value, none, {}, params)));
      source.push_back(std::move(row));
    }
  }
  for (const Row& values : source) {
    if (cancel_requested(txn.cancel_token)) return std::unexpected(cancelled_error());
    Row new_row(columns.size());
    // Columns without a value keep a default-constructed Value. For view columns a, b, c, INSERT
    // (c, a) VALUES (1, 2) has targets {2, 0}: c gets 1, a gets 2 and b stays at the default.
    for (std::size_t i = 0; i < targets.size(); ++i) new_row[targets[i]] = values[i];
    ORV_CHECK(fire_row_triggers(txn, catalog, view.name, TriggerTiming::InsteadOf, event, nullptr, &new_row, columns));
  }
  return WriteResult{source.size(), std::nullopt};
}

Result<WriteResult, SqlError> update_view(WriteTxn& txn, catalog::Catalog& catalog, const frontend::UpdateStmt& stmt,
                                          const catalog::ViewDef& view) {
  // The address of the list is non-null even when the list is empty, so this is handled as an
  // UPDATE in each case.
  return change_view_rows(txn, catalog, view, stmt.table, stmt.where_clause, &stmt.assignments);
}

Result<WriteResult, SqlError> delete_from_view(WriteTxn& txn, catalog::Catalog& catalog,
                                               const frontend::DeleteStmt& stmt, const catalog::ViewDef& view) {
  return change_view_rows(txn, catalog, view, stmt.table, stmt.where_clause, nullptr);
}

// Builds the error for the caller to return. It uses the same error kind as a view without a
// trigger, but fills it with a whole sentence instead of the bare name.
SqlError matview_is_read_only(std::string_view name) {
  return SqlError::CannotModifyView{
      fmt::format("materialized view '{}' is read-only — use REFRESH MATERIALIZED VIEW", name)};
}

}  // namespace orvanta::sql::write
