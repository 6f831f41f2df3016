#include "sql/write/update_delete.h"

#include <algorithm>
#include <utility>

#include <fmt/core.h>

#include "common/identifier.h"
#include "sql/catalog/catalog.h"
#include "sql/catalog/index_build.h"
#include "sql/frontend/statement.h"
#include "sql/write/dml_subqueries.h"
#include "sql/write/dml_targets.h"
#include "sql/write/fk_referencing.h"
#include "sql/write/returning.h"
#include "sql/write/row_mutation.h"
#include "sql/write/triggers.h"
#include "sql/write/update_fast_path.h"
#include "sql/write/view_writes.h"
#include "sql/write/write_bookkeeping.h"
#include "txn/write_txn.h"

namespace orvanta::sql::write {

namespace {

using catalog::TriggerDef;
using catalog::TriggerEvent;
using catalog::TriggerTiming;
using Event = TriggerEvent::Kind;

bool dml_has_subquery(const Expr& e) {
  bool found = false;
  e.contains_subquery(found);
  return found;
}

bool returning_has_subquery(const std::optional<std::vector<frontend::SelectItem>>& returning) {
  if (!returning) return false;
  return std::any_of(returning->begin(), returning->end(), [](const frontend::SelectItem& item) {
    const auto* e = item.expression();
    return e != nullptr && dml_has_subquery(e->expr);
  });
}

// The table a statement changes; materialized views are refused (views take
// the view road before this).
Result<const TableSchema*, SqlError> resolve_target(const catalog::Catalog& catalog, const std::string& name) {
  const LoweredName lowered = ascii_lowercase(name);
  if (catalog.lookup_matview(lowered.view()) != nullptr) {
    return std::unexpected(matview_is_read_only(name));
  }
  const TableSchema* schema = catalog.lookup_table(name);
  if (schema == nullptr) return std::unexpected(SqlError::TableNotFound{name});
  return schema;
}

Result<void, SqlError> note_write(WriteTxn& txn, catalog::Catalog& catalog, const TableSchema& schema,
                                  bool is_delete = false) {
  if (is_delete) {
    catalog.note_table_delete(schema.name);
  } else {
    catalog.note_table_write(schema.name);
  }
  for (const IndexSchema& index : schema.indexes) {
    if (index.kind.tag == IndexKind::Tag::Ann) return drop_ann_segment_table(txn, schema.name);
  }
  return {};
}

Result<WriteResult, SqlError> build_mutation_result(WriteTxn& txn, const TableSchema& schema,
                                                    const std::optional<std::vector<frontend::SelectItem>>& returning,
                                                    const MutationOutcome& outcome) {
  WriteResult result;
  result.affected = outcome.rows_written;
  if (returning) result.returned = ORV_TRY(project_returning(schema, *returning, outcome.returned_rows, txn.cancel_token));
  return result;
}

// Runs the prepared mutation, then the NO ACTION checks it gathered.
Result<WriteResult, SqlError> mutate(WriteTxn& txn, catalog::Catalog& catalog, const TableSchema& schema,
                                     std::unique_ptr<TableMutation> mutation,
                                     const std::optional<std::vector<frontend::SelectItem>>& returning) {
  std::vector<DeferredFkCheck> deferred;
  const MutationOutcome outcome = ORV_TRY(apply_row_mutation(txn, catalog, std::move(mutation), deferred));
  ORV_CHECK(check_fk_backing_index(txn, catalog, deferred));
  return build_mutation_result(txn, schema, returning, outcome);
}

// DELETE without WHERE: empties the table's trees without visiting rows when
// no row's removal has consequences of its own. None: the row road runs.
Result<std::optional<WriteResult>, SqlError> delete_all_rows(WriteTxn& txn, catalog::Catalog& catalog,
                                                             const TableSchema& schema,
                                                             const frontend::DeleteStmt& stmt) {
  if (stmt.where_clause) return std::optional<WriteResult>();
  if (has_event_triggers(catalog, schema.name, Event::Delete)) return std::optional<WriteResult>();
  if (!catalog.child_foreign_keys(schema.name).empty()) return std::optional<WriteResult>();
  if (stmt.returning && !schema.foreign_keys.empty()) return std::optional<WriteResult>();
  MutationOutcome outcome;
  if (stmt.returning) {
    UpdateTargets rows = ORV_TRY(scan_dml_targets(txn, schema, nullptr));
    outcome.returned_rows.reserve(rows.size());
    for (TargetRow& row : rows) outcome.returned_rows.push_back(ReturningRow{std::move(row.row), std::nullopt});
    if (rows.empty()) return std::optional<WriteResult>(ORV_TRY(build_mutation_result(txn, schema, stmt.returning, outcome)));
  }
  auto cleared = txn.clear_table(schema.name);
  if (!cleared) return std::unexpected(SqlError(std::move(cleared).error()));
  outcome.rows_written = *cleared;
  for (const IndexSchema& index : schema.indexes) {
    auto emptied = txn.clear_table(catalog::index_tree_name(schema.name, index.name));
    // An ANN index keeps no per-row entries and need not have a tree.
    const bool absent_ann = !emptied && index.kind.tag == IndexKind::Tag::Ann &&
                            emptied.error().is<StorageError::TableNotFound>();
    if (!emptied && !absent_ann) return std::unexpected(SqlError(std::move(emptied).error()));
  }
  return std::optional<WriteResult>(ORV_TRY(build_mutation_result(txn, schema, stmt.returning, outcome)));
}

// The rows the WHERE keeps, in scan order. A WHERE that still holds
// subqueries goes through key tables and per-row evaluation.
Result<UpdateTargets, SqlError> collect_targets(WriteTxn& txn, const TableSchema& schema, const Expr* where,
                                                DmlSubqueries* subqueries) {
  if (where != nullptr && subqueries != nullptr && holds_subquery(*where)) {
    return subqueries->collect_dml_targets(*where);
  }
  bool where_decided = false;
  UpdateTargets targets = ORV_TRY(scan_dml_targets(txn, schema, where, &where_decided));
  if (!where_decided) ORV_CHECK(filter_targets_by_where(txn, schema, where, targets));
  return targets;
}

// A DELETE whose rows have no consequence beyond themselves (no secondary
// index to keep, no child table, no trigger of the event, no RETURNING) and
// whose WHERE key tables alone decide: each row is probed and, when taken,
// removed in the same walk. None: the row road runs (nothing was read).
Result<std::optional<WriteResult>, SqlError> delete_by_target_keys(const catalog::Catalog& catalog,
                                                                   const TableSchema& schema,
                                                                   const frontend::DeleteStmt& stmt, const Expr* where,
                                                                   DmlSubqueries* subqueries) {
  if (subqueries == nullptr || where == nullptr || !holds_subquery(*where) || stmt.returning ||
      !schema.indexes.empty() || !catalog.child_foreign_keys(schema.name).empty() ||
      has_event_triggers(catalog, schema.name, Event::Delete)) {
    return std::optional<WriteResult>();
  }
  const std::optional<std::uint64_t> removed = ORV_TRY(subqueries->delete_keyed_targets(*where));
  if (!removed) return std::optional<WriteResult>();
  WriteResult result;
  result.affected = *removed;
  return std::optional<WriteResult>(std::move(result));
}

}  // namespace

Result<WriteResult, SqlError> execute_update(WriteTxn& txn, catalog::Catalog& catalog,
                                             const frontend::UpdateStmt& stmt, const select::CteMap* ctes) {
  if (const catalog::ViewDef* view = catalog.lookup_view(stmt.table)) return update_view(txn, catalog, stmt, *view);
  const TableSchema* schema = ORV_TRY(resolve_target(catalog, stmt.table));
  if (returning_has_subquery(stmt.returning)) return std::unexpected(SqlError::Unsupported{"subqueries"});
  if (stmt.returning) ORV_CHECK(check_returning_names(*schema, *stmt.returning));
  bool subquery = stmt.where_clause && dml_has_subquery(*stmt.where_clause);
  for (const auto& [name, value] : stmt.assignments) subquery = subquery || dml_has_subquery(value);
  // Subqueries that read no target column run now, before any target is read.
  std::optional<DmlSubqueries> subqueries;
  std::optional<frontend::UpdateStmt> bound;
  if (subquery) {
    subqueries.emplace(txn, catalog, *schema, stmt.table, ctes);
    bound.emplace();
    bound->table = stmt.table;
    bound->returning = stmt.returning;
    if (stmt.where_clause) bound->where_clause = ORV_TRY(subqueries->run_once(*stmt.where_clause));
    bound->assignments.reserve(stmt.assignments.size());
    for (const auto& [name, value] : stmt.assignments) {
      bound->assignments.emplace_back(name, ORV_TRY(subqueries->run_once(value)));
    }
  }
  const frontend::UpdateStmt& current = bound ? *bound : stmt;
  const bool row_set = std::any_of(current.assignments.begin(), current.assignments.end(),
                                   [](const frontend::Assignment& a) { return holds_subquery(a.second); });
  const bool row_where = current.where_clause && holds_subquery(*current.where_clause);
  ORV_CHECK(note_write(txn, catalog, *schema));
  if (!row_set && !row_where && !has_event_triggers(catalog, schema->name, Event::Update)) {
    if (auto done = ORV_TRY(compute_updated_rows(txn, catalog, current, *schema))) return std::move(*done);
  }
  std::vector<ResolvedAssignment> assignments = ORV_TRY(resolve_assignments(*schema, current.assignments));
  const Expr* where = current.where_clause ? &*current.where_clause : nullptr;
  UpdateTargets targets = ORV_TRY(collect_targets(txn, *schema, where, subqueries ? &*subqueries : nullptr));
  RowMaker make_row;
  std::vector<std::optional<Expr>> slotted(assignments.size());
  if (row_set) {
    for (std::size_t i = 0; i < assignments.size(); ++i) {
      if (holds_subquery(*assignments[i].expr)) slotted[i] = ORV_TRY(subqueries->slot_set_value(*assignments[i].expr));
    }
    // The new rows are made before any row changes; one made again after a
    // trigger or cascade changed it is refused when a SET subquery reads the
    // row, as it would no longer see the table the other rows saw.
    make_row = [&subqueries, &slotted, schema, assignments](const Row& old_row, bool remade) -> Result<Row, SqlError> {
      if (remade && subqueries->set_reads_row()) {
        return std::unexpected(SqlError::Unsupported{
            "SET subqueries that read the row, for a row a cascade or trigger changed earlier in the same UPDATE"});
      }
      std::vector<ResolvedAssignment> row_assignments = assignments;
      for (std::size_t i = 0; i < row_assignments.size(); ++i) {
        if (slotted[i]) row_assignments[i].literal = ORV_TRY(subqueries->eval_set(*slotted[i], old_row));
      }
      return apply_assignments(*schema, row_assignments, old_row);
    };
  }
  std::vector<std::string> names;
  names.reserve(current.assignments.size());
  for (const auto& [name, value] : current.assignments) names.push_back(name);
  auto mutation =
      ORV_TRY(prepare_table_mutation(txn, catalog, *schema, false, std::move(assignments), std::move(names),
                                     current.returning.has_value(), std::move(targets), true, std::move(make_row)));
  // Every new row is made; a row that a trigger or cascade changes before
  // its turn is made again, its SET subqueries reading the tables as they
  // stand now, before the first write.
  if (row_set && mutation->recheck_rows && !subqueries->set_reads_row()) {
    ORV_CHECK(subqueries->snapshot_for_set_subqueries());
  }
  return mutate(txn, catalog, *schema, std::move(mutation), current.returning);
}

Result<WriteResult, SqlError> execute_delete(WriteTxn& txn, catalog::Catalog& catalog,
                                             const frontend::DeleteStmt& stmt, const select::CteMap* ctes) {
  if (const catalog::ViewDef* view = catalog.lookup_view(stmt.table)) return delete_from_view(txn, catalog, stmt, *view);
  const TableSchema* schema = ORV_TRY(resolve_target(catalog, stmt.table));
  if (returning_has_subquery(stmt.returning)) return std::unexpected(SqlError::Unsupported{"subqueries"});
  if (stmt.returning) ORV_CHECK(check_returning_names(*schema, *stmt.returning));
  std::optional<DmlSubqueries> subqueries;
  std::optional<Expr> bound_where;
  if (stmt.where_clause && dml_has_subquery(*stmt.where_clause)) {
    subqueries.emplace(txn, catalog, *schema, stmt.table, ctes);
    bound_where = ORV_TRY(subqueries->run_once(*stmt.where_clause));
  }
  ORV_CHECK(note_write(txn, catalog, *schema, true));
  // These two roads remove rows without naming them: the table counts as
  // written.
  if (auto done = ORV_TRY(delete_all_rows(txn, catalog, *schema, stmt))) {
    catalog.note_table_write(schema->name);
    return std::move(*done);
  }
  const Expr* where = bound_where ? &*bound_where : (stmt.where_clause ? &*stmt.where_clause : nullptr);
  if (auto done = ORV_TRY(delete_by_target_keys(catalog, *schema, stmt, where, subqueries ? &*subqueries : nullptr))) {
    catalog.note_table_write(schema->name);
    return std::move(*done);
  }
  UpdateTargets targets = ORV_TRY(collect_targets(txn, *schema, where, subqueries ? &*subqueries : nullptr));
  auto mutation = ORV_TRY(prepare_table_mutation(txn, catalog, *schema, true, {}, {}, stmt.returning.has_value(),
                                                 std::move(targets), true));
  return mutate(txn, catalog, *schema, std::move(mutation), stmt.returning);
}

}  // namespace orvanta::sql::write
