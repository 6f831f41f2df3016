/*
 * Carries out an ALTER TABLE statement: execute_alter_table picks the form, add_column and
 * drop_column do their work here, and renames and trigger switches go to the functions declared in
 * alter_table_steps.h. A column change is made on a copy of the schema, which is checked, written
 * as a schema row and then put into the catalog. Stored rows are not rewritten, so an added column
 * must be one that old rows can be read with, and they are decoded under the new schema where a
 * constraint has to hold for them. When materialized views read the table, a column change runs
 * under a restore point and the views are checked afterwards.
 */
#include "sql/ddl/ddl_support.h"
#include "sql/ddl/alter_table.h"

#include <fmt/core.h>

#include <algorithm>

#include "common/identifier.h"
#include "sql/catalog/catalog.h"
#include "sql/catalog/foreign_key_check.h"
#include "sql/catalog/index_build.h"
#include "sql/catalog/named_tree_scan.h"
#include "sql/catalog/schema_rows.h"
#include "sql/catalog/stored_expr.h"
#include "sql/ddl/alter_table_steps.h"
#include "sql/ddl/column_references.h"
#include "sql/ddl/create_table.h"
#include "sql/ddl/drop_table.h"
#include "sql/ddl/matview_readers.h"
#include "sql/ddl/restore_point.h"
#include "sql/ddl/schema_edits.h"
#include "sql/eval/eval_expr_services.h"
#include "sql/frontend/expr_walk.h"
#include "sql/frontend/statement.h"
#include "sql/rows/decode_plan.h"
#include "sql/select/statement_names.h"
#include "sql/write/insert_assembly.h"
#include "txn/write_txn.h"

namespace orvanta::sql::ddl {
namespace {

using catalog::Catalog;
using Op = frontend::AlterTableOp;

// Compared with the dropped slots plus the live non-key columns, because a dropped column keeps
// its slot in the encoded row. With 10 dropped and 32756 live ones the sum is 32766 and one more
// column fits; at 32767 it is refused.
constexpr std::size_t kMaxRowSlots = 32767;

// Every existing row, decoded under `schema` (added columns from their
// DEFAULT), must pass `check`.
template <class Check>
Result<void, SqlError> check_existing_rows(WriteTxn& txn, const TableSchema& schema, Check check) {
  const ExprServices& exprs = eval::EvalExprServices::instance();
  std::vector<std::size_t> all(schema.columns.size());
  // The decode plan takes a list of column positions; 0, 1, 2 and so on asks for the whole row,
  // since a check may read any column.
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  const DecodePlan plan = plan_column_decode(schema, all, exprs);
  const ColumnEvalContext ctx{exprs, nullptr};
  std::vector<Value> row(schema.columns.size());
  // One row and one key buffer serve the whole scan; `check` gets the buffer as scratch space for
  // building keys.
  KeyBuffer key;
  return catalog::scan_named_tree(txn, schema.name, [&](catalog::EntryBytes k, catalog::EntryBytes v) -> Result<void, SqlError> {
    // Asked at each row, so that a scan of a large table can be cancelled midway.
    if (cancel_requested(txn.cancel_token)) return std::unexpected(cancelled_error());
    // The row is reused, so it is cleared first: a value left from the previous row must not pass
    // for one of this row.
    for (Value& value : row) value = Value();
    ORV_CHECK(decode_row_with_virtuals(plan, k, v, row, ctx));
    return check(row, key);
  });
}

// Refuses what old rows could not satisfy, extends a copy of the schema, binds its expressions,
// adds the foreign key if there is one, and then tests the rows already there. The schema row and
// the catalog change only at the end, but the ANN tree and the foreign key's indexes are touched
// before that, so a late error relies on the caller's rollback.
Result<void, SqlError> add_column(WriteTxn& txn, Catalog& catalog, const TableSchema& table, const Op::AddColumn& add) {
  const frontend::ColumnSpec& spec = add.column;
  if (alter_find_column(table, spec.name)) {
    // Only the name decides: an existing column of another type or with other constraints also
    // makes the statement succeed without a change.
    if (add.if_not_exists) return {};
    return std::unexpected(SqlError::DuplicateColumn{spec.name});
  }
  if (spec.is_primary_key) return std::unexpected(ddl_refusal("cannot add PRIMARY KEY column via ALTER TABLE"));
  if (table.columns.size() >= kMaxLogicalColumns) {
    return std::unexpected(invalid_value("schema exceeds 65535 logical columns"));
  }
  if (table.dropped_physical_positions().size() + table.non_key_positions().size() >= kMaxRowSlots) {
    return std::unexpected(invalid_value(fmt::format("encoded row exceeds {} physical columns", kMaxRowSlots)));
  }
  auto count = txn.table_info(table.name);
  if (!count) return std::unexpected(SqlError(std::move(count).error()));
  // The new column goes last, so its position is the present column count: 3 in a table with
  // columns 0 to 2. The limit tested above comes first because the position is narrowed to 16
  // bits.
  TableColumn column = build_column(spec, static_cast<std::uint16_t>(table.columns.size()));
  if (*count != 0) {
    // Old rows hold nothing for the new column. Without a DEFAULT they would read as NULL, which
    // NOT NULL forbids; a generated column is exempt because its expression supplies the value.
    if (!spec.default_expr && !spec.nullable && !spec.generated_kind) {
      return std::unexpected(ddl_refusal("cannot add NOT NULL column without DEFAULT to non-empty table"));
    }
    // A stored value would have to be present in each old row, and those are not rewritten.
    if (spec.generated_kind == GeneratedKind::Stored) {
      return std::unexpected(ddl_refusal(
          "cannot add STORED generated column to non-empty table; use VIRTUAL or recreate the table"));
    }
    if (column.default_expr) {
      // Old rows read the DEFAULT at every decode: it must give one value,
      // and one the column accepts.
      std::optional<std::string> volatile_call;
      frontend::contains_volatile_function(*column.default_expr, volatile_call);
      if (volatile_call) {
        return std::unexpected(ddl_refusal("cannot add column with non-deterministic DEFAULT to non-empty table"));
      }
      const ColumnEvalContext ctx{eval::EvalExprServices::instance(), nullptr};
      (void)ORV_TRY(eval_generated_column(column.default_expr, column.data_type, column.nullable, column.name,
                                          table.strict, ctx));
    }
  }
  if (column.check_expr && frontend::contains_subquery(*column.check_expr)) {
    return std::unexpected(ddl_refusal("subquery in CHECK constraint"));
  }
  TableSchema copy = table;
  copy.columns.push_back(std::move(column));
  // Given the full column list, because the new generated expression may refer to the columns
  // before it.
  ORV_CHECK(check_generated_column_references(copy.columns));
  const TableColumn& added = copy.columns.back();
  // These point into `copy` and are used at once, before `copy` is rebuilt below. A clause that
  // was not given leaves a null entry.
  const Expr* const stored[] = {added.default_expr.get(), added.check_expr.get(), added.generated_expr.get()};
  ORV_CHECK(select::bind_expression_types(catalog, copy, stored));
  if (add.foreign_key) {
    const frontend::ForeignKeyDef& f = *add.foreign_key;
    ForeignKeyDef fk;
    fk.name = f.name;
    // The key covers just the new column, which is the last one: position 3 when the table now has
    // 4 columns.
    fk.columns = {static_cast<std::uint16_t>(copy.columns.size() - 1)};
    // Table and column names are stored in lower-case, because later steps such as the renames
    // compare them exactly.
    fk.foreign_table = ascii_lowercase(f.foreign_table).to_string();
    fk.referred_columns = lowercased_names(f.referred_columns);
    fk.on_delete = f.on_delete;
    fk.on_update = f.on_update;
    fk.deferrable = f.deferrable;
    fk.initially_deferred = f.initially_deferred;
    copy.foreign_keys.push_back(std::move(fk));
  }
  copy = rebuild(std::move(copy));
  // Dropped here and not in execute_alter_table, so that an IF NOT EXISTS without effect and the
  // refusals above leave the segment in place.
  ORV_CHECK(drop_tree_if_present(txn, ann_segment_tree_name(copy.name)));
  if (add.foreign_key) {
    ORV_CHECK(validate_foreign_key_targets(catalog, copy));
    ORV_CHECK(add_foreign_key_indexes(txn, catalog, copy));
    // Taken only after add_foreign_key_indexes is done with `copy`. The key added above is the
    // last in the list.
    const ForeignKeyDef& fk = copy.foreign_keys.back();
    // Old rows take the column's DEFAULT, and that value may have no parent row. An empty table
    // passes, having no rows to visit.
    ORV_CHECK(check_existing_rows(txn, copy, [&](const std::vector<Value>& row, KeyBuffer& key) {
      return catalog::check_foreign_key_parent(txn, catalog, fk, row, key);
    }));
  }
  if (*count != 0 && copy.columns.back().check_expr) {
    // The rows there now must pass the new column's CHECK, as a later
    // UPDATE of them would have to.
    TableSchema only_new_check = copy;
    // Strips the CHECKs of the other columns, so that only the new one is tested and an older
    // constraint cannot refuse the statement. Positions count from 0: with 3 columns, only the one
    // at position 2 keeps its CHECK. Rows are still decoded under the full `copy`.
    for (TableColumn& c : only_new_check.columns) {
      if (c.position + 1u != only_new_check.columns.size()) c.check_expr = nullptr;
    }
    only_new_check.check_constraints.clear();
    ORV_CHECK(check_existing_rows(txn, copy, [&](const std::vector<Value>& row, KeyBuffer&) -> Result<void, SqlError> {
      auto checked = write::check_constraints(only_new_check, row, {});
      if (checked) return {};
      // Only a violated CHECK is reworded. Any other failure, such as an error while evaluating
      // the expression, is passed on as it is.
      if (!checked.error().is<SqlError::CheckViolation>()) return std::unexpected(std::move(checked.error()));
      return std::unexpected(ddl_refusal(fmt::format("cannot add column '{}' to '{}': a row there fails its CHECK ({})",
                                                     copy.columns.back().name, copy.name,
                                                     copy.columns.back().check_sql.value_or(""))));
    }));
  }
  ORV_CHECK(catalog::write_schema_row(txn, copy));
  catalog.put_table(std::move(copy));
  return {};
}

bool references(const ExprPtr& expr, std::string_view column) {
  // A missing expression refers to nothing.
  return expr && count_column_references(*expr, column) != 0;
}

// Why the column may not go, or none.
std::optional<std::string> drop_refusal(const Catalog& catalog, const TableSchema& table, std::uint16_t position) {
  const std::string& col = table.columns[position].name;
  // The reasons are tried in a fixed order and the first one found is reported. `table` is the
  // schema drop_column has already freed of the foreign keys over this column, while the catalog
  // still holds the full one.
  if (table.key_index_of(position)) return "cannot drop primary key column";
  // Before the indexes: the index that backs a foreign key cannot be
  // dropped while the key stands. This table's own foreign keys over the
  // column go with it (drop_column).
  for (const catalog::ChildForeignKey& child : catalog.child_foreign_keys(table.name)) {
    // The catalog's entry for this table still lists foreign keys that would go with the column.
    // Its own keys are therefore judged by the next loop, from `table`, where those are already
    // gone.
    if (child.child->name == table.name) continue;
    const auto& referred = child.fk().referred_columns;
    if (std::find(referred.begin(), referred.end(), col) != referred.end()) {
      return fmt::format("column '{}' is referenced by a foreign key in '{}'", col, child.child->name);
    }
  }
  // What is left here are keys that survive the drop; one of them may still point at the column as
  // its parent side.
  for (const ForeignKeyDef& fk : table.foreign_keys) {
    if (fk.foreign_table == table.name &&
        std::find(fk.referred_columns.begin(), fk.referred_columns.end(), col) != fk.referred_columns.end()) {
      return fmt::format("column '{}' is referenced by a foreign key in '{}'", col, table.name);
    }
  }
  for (const IndexSchema& ix : table.indexes) {
    const bool keyed = std::any_of(ix.columns.begin(), ix.columns.end(), [&](const IndexKey& k) {
      // A plain key is matched by position. A key that is no column is an expression, and its tree
      // is searched for the name, as is the index's predicate.
      if (const IndexKey::Column* c = k.column()) return c->position == position;
      return references(k.expression()->expr, col);
    });
    if (keyed || references(ix.predicate_expr, col)) {
      return fmt::format("column '{}' is indexed by '{}'; drop the index first", col, ix.name);
    }
  }
  for (const TableCheckConstraint& check : table.check_constraints) {
    if (ascii_lowercase(check.sql).view().find(col) != std::string_view::npos) {
      return fmt::format("column '{}' is used in CHECK constraint '{}'", col, check.name.value_or("<unnamed>"));
    }
  }
  // A column CHECK of another column that reads this one would be left
  // naming a column that no longer exists.
  for (const TableColumn& other : table.columns) {
    // The column's own CHECK does not count, since it goes away with the column.
    if (other.position != position && references(other.check_expr, col)) {
      return fmt::format("column '{}' is used in CHECK constraint '{}'", col, other.check_name.value_or("<unnamed>"));
    }
  }
  for (const TableColumn& other : table.columns) {
    if (other.position != position && references(other.generated_expr, col)) {
      return fmt::format("column '{}' is referenced by generated column '{}'", col, other.name);
    }
  }
  // A trigger's WHEN runs at every write of the table; its body is left
  // to fail at run time.
  if (auto it = catalog.table_triggers().find(lowered_name(table.name)); it != catalog.table_triggers().end()) {
    for (const catalog::TriggerDef& trigger : it->second) {
      if (!trigger.when_sql) continue;
      auto when = catalog::parse_stored_expr(*trigger.when_sql);
      if (when && count_column_references(**when, lowered_name(col)) != 0) {
        return fmt::format("column '{}' is used in the WHEN of trigger '{}'", col, trigger.name);
      }
    }
  }
  return std::nullopt;
}

// Takes the foreign keys over the column out of a copy, asks drop_refusal about what remains, and
// only then drops index trees and stores the reduced schema. A refusal thus comes before this
// function has changed anything.
Result<void, SqlError> drop_column(WriteTxn& txn, Catalog& catalog, const TableSchema& table, const Op::DropColumn& drop) {
  const auto position = alter_find_column(table, drop.name);
  if (!position) {
    if (drop.if_exists) return {};
    return std::unexpected(SqlError::ColumnNotFound{drop.name});
  }
  // The table's foreign keys over the column go with it, as do the
  // indexes the engine made for them ("__fk_..." keyed on the column).
  TableSchema unbound = table;
  // A key over several columns goes as a whole: dropping b removes a foreign key over (a, b).
  std::erase_if(unbound.foreign_keys, [&](const ForeignKeyDef& fk) {
    return std::find(fk.columns.begin(), fk.columns.end(), *position) != fk.columns.end();
  });
  // The names are kept because `unbound` no longer lists these indexes once they are erased, while
  // their trees can be dropped only after the refusal check.
  std::vector<std::string> fk_indexes;
  // Engine-made indexes are released only if a foreign key went. Otherwise they stay in `unbound`,
  // and drop_refusal reports the column as indexed.
  if (unbound.foreign_keys.size() != table.foreign_keys.size()) {
    std::erase_if(unbound.indexes, [&](const IndexSchema& ix) {
      const bool keyed = ix.name.starts_with("__fk_") &&
                         std::any_of(ix.columns.begin(), ix.columns.end(), [&](const IndexKey& k) {
                           return k.column() != nullptr && k.column()->position == *position;
                         });
      if (keyed) fk_indexes.push_back(ix.name);
      return keyed;
    });
    unbound = rebuild(std::move(unbound));
  }
  if (auto refusal = drop_refusal(catalog, unbound, *position)) return std::unexpected(ddl_refusal(std::move(*refusal)));
  for (const std::string& index : fk_indexes) {
    if (auto gone = txn.drop_table(catalog::index_tree_name(table.name, index)); !gone) {
      return std::unexpected(SqlError(std::move(gone).error()));
    }
  }
  // Built from `unbound` and not from `table`, or the erased foreign keys and indexes would come
  // back with the stored schema.
  TableSchema reduced = without_column(unbound, *position);
  ORV_CHECK(catalog::write_schema_row(txn, reduced));
  catalog.put_table(std::move(reduced));
  return {};
}

// "cannot <do what the statement does>", for a refusal.
std::string change_description(const TableSchema& table, const Op::AddColumn& op) {
  return fmt::format("cannot add column '{}' to '{}'", lowered_name(op.column.name), table.name);
}
std::string change_description(const TableSchema& table, const Op::DropColumn& op) {
  return fmt::format("cannot drop column '{}' of '{}'", lowered_name(op.name), table.name);
}
std::string change_description(const TableSchema& table, const Op::RenameColumn& op) {
  return fmt::format("cannot rename column '{}' of '{}'", lowered_name(op.old_name), table.name);
}
std::string change_description(const TableSchema& table, const Op::RenameTable&) {
  return fmt::format("cannot rename table '{}'", table.name);
}

}  // namespace

// Callers use the result as an index into `table.columns`, so each column's position must equal
// its place in that list. The lengths are compared before the letters.
std::optional<std::uint16_t> alter_find_column(const TableSchema& table, std::string_view name) {
  for (const TableColumn& c : table.columns) {
    if (c.name.size() == name.size() && eq_ignore_ascii_case(c.name, name)) return c.position;
  }
  return std::nullopt;
}

// Trigger forms are settled first and return without looking the table up. The other forms resolve
// the table, copy its schema and run as `change`, either directly or, when materialized views read
// the table, under a restore point.
Result<void, SqlError> execute_alter_table(WriteTxn& txn, Catalog& catalog, const frontend::AlterTableStmt& stmt) {
  ORV_CHECK(ensure_catalog_table(txn));
  const std::string name = ascii_lowercase(stmt.table).to_string();
  if (name == catalog::kSchemaTree) return std::unexpected(ddl_refusal("cannot alter internal table"));
  return std::visit(
      [&](const auto& op) -> Result<void, SqlError> {
        using T = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<T, Op::DisableTrigger> || std::is_same_v<T, Op::EnableTrigger>) {
          // One function serves both forms: the type of the form decides, at compile time, whether
          // the flag is true or false.
          return set_trigger_enabled(txn, catalog, op.name, std::is_same_v<T, Op::EnableTrigger>);
        } else if constexpr (std::is_same_v<T, Op::DisableAllTriggers> || std::is_same_v<T, Op::EnableAllTriggers>) {
          return set_table_triggers_enabled(txn, catalog, name, std::is_same_v<T, Op::EnableAllTriggers>);
        } else {
          // A materialized view's backing table belongs to the view.
          if (catalog.lookup_matview(name) != nullptr) {
            return std::unexpected(ddl_refusal(fmt::format("cannot alter materialized view '{}'", stmt.table)));
          }
          const TableSchema* found = catalog.lookup_table(name);
          if constexpr (!std::is_same_v<T, Op::AddColumn>) {
            // The persisted ANN segment follows the table's columns and name.
            ORV_CHECK(drop_tree_if_present(txn, ann_segment_tree_name(found != nullptr ? found->name : name)));
          }
          if (found == nullptr) return std::unexpected(SqlError::TableNotFound{name});
          // A copy: the catalog changes below invalidate the pointer.
          const TableSchema table = *found;
          // Wrapped in a lambda so that the same step can run plainly or under the restore point
          // below. Nothing of it has happened until it is called.
          const auto change = [&]() -> Result<void, SqlError> {
            if constexpr (std::is_same_v<T, Op::AddColumn>) {
              return add_column(txn, catalog, table, op);
            } else if constexpr (std::is_same_v<T, Op::DropColumn>) {
              return drop_column(txn, catalog, table, op);
            } else if constexpr (std::is_same_v<T, Op::RenameColumn>) {
              return rename_column(txn, catalog, table, op);
            } else {
              return rename_table(txn, catalog, table, name, op);
            }
          };
          // Collected before the change, while the catalog still shows the table as the views know
          // it.
          const std::vector<std::string> readers = matviews_reading(catalog, table.name);
          if (readers.empty()) return change();
          const std::string refused = change_description(table, op);
          // A reader names the table: renamed, it is gone from every one.
          if constexpr (std::is_same_v<T, Op::RenameTable>) {
            return std::unexpected(matview_reader_refusal(refused, readers.front()));
          }
          // The change is made first and the views are then checked against the catalog it leaves,
          // since whether they still work shows only afterwards. Both steps sit inside the restore
          // point, so an error from either one passes through it.
          return run_under_restore_point(txn, catalog, [&]() -> Result<void, SqlError> {
            ORV_CHECK(change());
            return check_matview_readers(catalog, readers, refused);
          });
        }
      },
      stmt.op.op);
}

}  // namespace orvanta::sql::ddl
