// ALTER TABLE ... RENAME COLUMN, RENAME TO and ENABLE / DISABLE TRIGGER.
#include <fmt/core.h>

#include <map>

#include "common/identifier.h"
#include "sql/catalog/catalog.h"
#include "sql/catalog/definition_rows.h"
#include "sql/catalog/index_build.h"
#include "sql/catalog/index_tree.h"
#include "sql/catalog/schema_rows.h"
#include "sql/catalog/stored_expr.h"
#include "sql/ddl/ddl_support.h"
#include "sql/ddl/alter_table_steps.h"
#include "sql/ddl/column_references.h"
#include "sql/ddl/drop_table.h"
#include "sql/ddl/schema_edits.h"
#include "sql/ddl/object_names.h"
#include "txn/write_txn.h"

namespace orvanta::sql::ddl {
namespace {

using catalog::Catalog;

// The positions of the foreign keys of each other table that refer to
// `table`, by child name (copied: the catalog changes while they are used).
std::map<std::string, std::vector<std::size_t>> foreign_keys_of_children(const Catalog& catalog,
                                                                         const std::string& table) {
  // One table may hold several foreign keys to the same parent, so positions gather under the
  // child's name: a child whose keys 0 and 2 refer to `table` gives {child: [0, 2]}.
  std::map<std::string, std::vector<std::size_t>> out;
  for (const catalog::ChildForeignKey& child : catalog.child_foreign_keys(table)) {
    // A key of the table to itself is left out. The callers edit those in their own copy of the
    // schema, which they store after the children and which would overwrite an edit made here.
    if (child.child->name != table) out[child.child->name].push_back(child.fk_index);
  }
  return out;
}

// Applies `edit` to the listed foreign keys of each child and stores it.
template <class Edit>
Result<void, SqlError> update_children(WriteTxn& txn, Catalog& catalog,
                                       const std::map<std::string, std::vector<std::size_t>>& children, Edit edit) {
  // Each child is looked up afresh, edited in a copy, written as a row and then put into the
  // catalog. The positions stay valid because the edits passed in change names inside a key and
  // don't add, remove or reorder keys. A child no longer in the catalog is skipped.
  for (const auto& [name, positions] : children) {
    const auto found = catalog.tables().find(lowered_name(name));
    if (found == catalog.tables().end()) continue;
    TableSchema copy = *found->second;
    for (std::size_t i : positions) edit(copy.foreign_keys[i]);
    ORV_CHECK(catalog::write_schema_row(txn, copy));
    catalog.put_table(std::move(copy));
  }
  return {};
}

// Compares exactly, so both the list and `old_name` must already be lower-case. A list without the
// name is left as it is.
void rename_in(std::vector<std::string>& names, std::string_view old_name, std::string_view new_name) {
  for (std::string& n : names) {
    if (n == old_name) n = std::string(new_name);
  }
}

// A stored text and its tree, the column renamed in both.
Result<void, SqlError> rename_in_text(std::string& text, ExprPtr& expr, std::string_view old_name,
                                      std::string_view new_name) {
  // Text and tree are assigned only after both the rename and the second parse have succeeded, so
  // an error leaves the pair as it was and the two never disagree. An unchanged text keeps its
  // present tree.
  std::string renamed = ORV_TRY(rename_column_in_text(text, old_name, new_name));
  if (renamed == text) return {};
  expr = ORV_TRY(catalog::parse_stored_expr(renamed));
  text = std::move(renamed);
  return {};
}

Result<void, SqlError> rename_in_optional(std::optional<std::string>& text, ExprPtr& expr, std::string_view old_name,
                                          std::string_view new_name) {
  // An absent text means the clause was not given, so there is no tree to bring in line.
  if (!text) return {};
  return rename_in_text(*text, expr, old_name, new_name);
}

// Stores the table's triggers after `edit` and installs them under `table`.
template <class Edit>
Result<void, SqlError> rewrite_triggers(WriteTxn& txn, Catalog& catalog, std::vector<catalog::TriggerDef> triggers,
                                        std::string_view table, Edit edit) {
  // `edit` runs exactly once per trigger, in list order, and returns whether that trigger's row
  // must be written. rename_column relies on that order to match triggers with its flags. The
  // whole list is installed afterwards, including the triggers whose rows were not written.
  for (catalog::TriggerDef& t : triggers) {
    if (edit(t)) ORV_CHECK(catalog::write_trigger_row(txn, t));
  }
  catalog.replace_table_triggers(table, std::move(triggers));
  return {};
}

// Returns a copy, so callers can edit it while the catalog still holds the old list. A table
// without triggers gives an empty list.
std::vector<catalog::TriggerDef> triggers_of(const Catalog& catalog, std::string_view table) {
  const auto found = catalog.table_triggers().find(lowered_name(table));
  return found == catalog.table_triggers().end() ? std::vector<catalog::TriggerDef>{} : found->second;
}

}  // namespace

// Works out the trigger WHEN texts first, then edits a copy of the schema, and only then writes:
// the children's foreign keys, the table's own row, the pending deferred checks and last the
// triggers. A refusal by a WHEN or by one of the table's own expressions therefore comes before
// this function has stored anything.
Result<void, SqlError> rename_column(WriteTxn& txn, Catalog& catalog, const TableSchema& table,
                                     const frontend::AlterTableOp::RenameColumn& op) {
  const std::string old_name = lowered_name(op.old_name);
  const std::string new_name = lowered_name(op.new_name);
  const auto position = alter_find_column(table, op.old_name);
  if (!position) return std::unexpected(SqlError::ColumnNotFound{op.old_name});
  // The lookup ignores ASCII case, so renaming price to PRICE finds the column itself and is
  // refused as a duplicate as well.
  if (alter_find_column(table, op.new_name)) return std::unexpected(SqlError::DuplicateColumn{op.new_name});

  // A WHEN clause (which holds no subquery) reads the row as NEW.c and
  // OLD.c: its stored text follows the rename, or the rename is refused
  // naming the trigger.
  std::vector<catalog::TriggerDef> triggers = triggers_of(catalog, table.name);
  // Runs parallel to `triggers` and carries the outcome of this loop to the edit at the end, which
  // has to report whether a trigger's row changed.
  std::vector<bool> when_renamed(triggers.size(), false);
  for (std::size_t i = 0; i < triggers.size(); ++i) {
    catalog::TriggerDef& t = triggers[i];
    if (!t.when_sql) continue;
    const ExprPtr when = ORV_TRY(catalog::parse_stored_expr(*t.when_sql));
    if (count_column_references(*when, old_name) == 0) continue;
    auto renamed = rename_column_in_text(*t.when_sql, old_name, new_name);
    // The error is replaced rather than passed on, because the one from rename_column_in_text does
    // not say which trigger stands in the way.
    if (!renamed) {
      return std::unexpected(ddl_refusal(fmt::format("cannot rename column '{}' of '{}': trigger '{}' reads it in "
                                                     "WHEN ({})",
                                                     old_name, table.name, t.name, *t.when_sql)));
    }
    t.when_sql = std::move(*renamed);
    when_renamed[i] = true;
  }
  TableSchema copy = table;
  copy.columns[*position].name = new_name;
  // Goes over the other columns too, since a CHECK or a generated expression of one column may
  // read another.
  for (TableColumn& c : copy.columns) {
    ORV_CHECK(rename_in_optional(c.check_sql, c.check_expr, old_name, new_name));
    ORV_CHECK(rename_in_optional(c.generated_sql, c.generated_expr, old_name, new_name));
  }
  for (TableCheckConstraint& check : copy.check_constraints) {
    ORV_CHECK(rename_in_text(check.sql, check.expr, old_name, new_name));
  }
  for (IndexSchema& ix : copy.indexes) {
    for (IndexKey& key : ix.columns) {
      // A key that is a plain column holds a position, which the rename does not move. Only
      // expression keys carry the name in their text.
      if (auto* e = std::get_if<IndexKey::Expression>(&key.part)) ORV_CHECK(rename_in_text(e->sql, e->expr, old_name, new_name));
    }
    ORV_CHECK(rename_in_optional(ix.predicate_sql, ix.predicate_expr, old_name, new_name));
  }
  // The referring side of a key is stored as positions and needs no edit. The referred side is
  // stored as names, and in a key of the table to itself those are names of this very table.
  for (ForeignKeyDef& fk : copy.foreign_keys) {
    if (fk.foreign_table == table.name) rename_in(fk.referred_columns, old_name, new_name);
  }
  ORV_CHECK(update_children(txn, catalog, foreign_keys_of_children(catalog, table.name),
                            [&](ForeignKeyDef& fk) { rename_in(fk.referred_columns, old_name, new_name); }));
  // A copy of the name: put_table replaces the schema `table` may point into.
  const std::string table_name = table.name;
  ORV_CHECK(catalog::write_schema_row(txn, copy));
  catalog.put_table(std::move(copy));
  // Checks already queued in this transaction name the column by its old name, so they have to
  // follow before they run.
  rename_column_in_deferred_checks(txn, table_name, old_name, new_name);
  // Advances once per trigger inside the edit, so `when_renamed[at]` belongs to the trigger in
  // hand. It must be read even for a trigger whose events don't name the column, or the flags
  // after it would shift.
  std::size_t at = 0;
  return rewrite_triggers(txn, catalog, std::move(triggers), table_name, [&](catalog::TriggerDef& t) {
    bool changed = when_renamed[at++];
    for (catalog::TriggerEvent& e : t.events) {
      for (std::string& c : e.columns) {
        // The event's column list may keep the spelling it was written in, so the name is lowered
        // for the comparison. The new name goes in lower-case.
        if (lowered_name(c) == old_name) {
          c = new_name;
          changed = true;
        }
      }
    }
    return changed;
  });
}

// Moves the table's tree and its index trees, then the children's foreign keys, the schema row,
// the catalog entry, the deferred checks and the triggers. An error halfway leaves the earlier
// moves in the transaction for the caller to roll back.
Result<void, SqlError> rename_table(WriteTxn& txn, Catalog& catalog, const TableSchema& table, std::string_view written,
                                    const frontend::AlterTableOp::RenameTable& op) {
  const std::string new_name = lowered_name(op.new_name);
  ORV_CHECK(check_rename_target(written, op.new_name));
  if (catalog.temp_aliases().contains(written)) {
    return std::unexpected(ddl_refusal(fmt::format("cannot rename TEMP table '{}'", written)));
  }
  if (catalog.lookup_view(new_name) != nullptr) return std::unexpected(SqlError::ViewAlreadyExists{op.new_name});
  if (catalog.temp_aliases().contains(new_name) ||
      (catalog.lookup_matview(new_name) != nullptr && !is_matview_without_table(catalog, new_name))) {
    return std::unexpected(SqlError::TableAlreadyExists{op.new_name});
  }
  // A copy, since the old name is still needed after remove_table has taken the schema out of the
  // catalog.
  const std::string old_name = table.name;
  // Rows left under the new name without a definition (or a materialized
  // view without its table) are no table's: they give way, as they do to
  // CREATE TABLE.
  ORV_CHECK(drop_rows_without_definition(txn, catalog, new_name));
  if (auto renamed = txn.rename_table(old_name, new_name); !renamed) {
    return std::unexpected(SqlError(std::move(renamed).error()));
  }
  // The name of an index tree is built from the table's name and the index's name, so each one has
  // to move along or it could not be found under the new table name.
  for (const IndexSchema& ix : table.indexes) {
    const std::string tree = catalog::index_tree_name(new_name, ix.name);
    auto moved = txn.rename_table(catalog::index_tree_name(old_name, ix.name), tree);
    if (!moved && moved.error().is<StorageError::TableAlreadyExists>()) {
      return std::unexpected(catalog::index_tree_taken(catalog, new_name, ix.name, tree));
    }
    if (!moved) return std::unexpected(SqlError(std::move(moved).error()));
  }
  // The children are collected under the old name, which is what their keys still hold at this
  // point. The list is complete before the first child is edited.
  ORV_CHECK(update_children(txn, catalog, foreign_keys_of_children(catalog, old_name),
                            [&](ForeignKeyDef& fk) { fk.foreign_table = new_name; }));
  ORV_CHECK(delete_schema_row(txn, old_name));
  TableSchema copy = table;
  copy.name = new_name;
  // Keys of the table to itself were left out of the children above and are turned to the new name
  // here.
  for (ForeignKeyDef& fk : copy.foreign_keys) {
    if (fk.foreign_table == old_name) fk.foreign_table = new_name;
  }
  ORV_CHECK(catalog::write_schema_row(txn, copy));
  // put_table files the copy under its new name, so the old entry needs its own removal.
  catalog.remove_table(old_name);
  catalog.put_table(std::move(copy));
  rename_table_in_deferred_checks(txn, old_name, new_name);
  // The triggers go with the table; left behind they would stop firing and
  // fire on a later table of the old name.
  std::vector<catalog::TriggerDef> triggers = catalog.remove_table_triggers(old_name);
  if (triggers.empty()) return {};
  // The table's name is part of each trigger definition, so each row is written again.
  return rewrite_triggers(txn, catalog, std::move(triggers), new_name, [&](catalog::TriggerDef& t) {
    t.table_name = new_name;
    return true;
  });
}

// Looks through the triggers of each table, because the statement's table plays no part here, and
// stops at the first match.
Result<void, SqlError> set_trigger_enabled(WriteTxn& txn, Catalog& catalog, std::string_view name, bool enabled) {
  for (const auto& [table, triggers] : catalog.table_triggers()) {
    for (std::size_t i = 0; i < triggers.size(); ++i) {
      if (triggers[i].name.size() != name.size() || !eq_ignore_ascii_case(triggers[i].name, name)) continue;
      // The key and the list are copied because replace_table_triggers changes the map this loop
      // is walking. Returning straight after it means the loop never steps on from an entry that
      // was replaced.
      const std::string key = table;
      std::vector<catalog::TriggerDef> copy = triggers;
      copy[i].enabled = enabled;
      ORV_CHECK(catalog::write_trigger_row(txn, copy[i]));
      catalog.replace_table_triggers(key, std::move(copy));
      return {};
    }
  }
  return std::unexpected(ddl_refusal(fmt::format("trigger '{}' not found", name)));
}

Result<void, SqlError> set_table_triggers_enabled(WriteTxn& txn, Catalog& catalog, std::string_view table,
                                                  bool enabled) {
  std::vector<catalog::TriggerDef> triggers = triggers_of(catalog, table);
  if (triggers.empty()) return {};
  // Each row is written again, even for a trigger already in the wanted state.
  return rewrite_triggers(txn, catalog, std::move(triggers), table, [&](catalog::TriggerDef& t) {
    t.enabled = enabled;
    return true;
  });
}

}  // namespace orvanta::sql::ddl
