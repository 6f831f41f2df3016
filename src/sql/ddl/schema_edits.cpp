/*
 * Computes edited copies of a table schema and renames tables or columns in the foreign-key checks
 * queued on a write transaction. The schema functions build their result through
 * `TableSchema::create`, which is not given the strict and temporary flags, so these are copied
 * over afterwards. They write neither to the catalog nor to storage; the rename functions change
 * only `pending_fk_checks`.
 */
#include "sql/ddl/schema_edits.h"

#include <algorithm>
#include <memory>

#include "common/identifier.h"
#include "common/internal_error.h"
#include "sql/catalog/foreign_key_check.h"
#include "txn/write_txn.h"

namespace orvanta::sql::ddl {
namespace {

// Closes the gap left by a removed position: with 2 removed, 3 becomes 2 and 1 stays. The removed
// position itself comes back unchanged, so callers must have excluded it.
std::uint16_t shifted(std::uint16_t p, std::size_t removed) {
  return p > removed ? static_cast<std::uint16_t>(p - 1) : p;
}

// Copies of the checks `rename` changed go after the unchanged list.
template <class Rename>
void rename_checks(WriteTxn& txn, Rename rename) {
  std::vector<std::unique_ptr<PendingFkCheck>> checks = std::move(txn.pending_fk_checks);
  // A moved-from vector has unspecified contents, so it is emptied explicitly.
  txn.pending_fk_checks.clear();
  std::vector<std::unique_ptr<PendingFkCheck>> copies;
  for (const auto& pending : checks) {
    const auto* check = dynamic_cast<const catalog::DeferredFkCheck*>(pending.get());
    // Checks of another kind hold no names this code can change; they stay in the list untouched.
    if (check == nullptr) continue;
    auto copy = std::make_unique<catalog::DeferredFkCheck>(*check);
    // `rename` works on the copy alone, so the original keeps its old names and remains queued
    // beside the renamed one.
    if (rename(*copy)) copies.push_back(std::move(copy));
  }
  // Appended after the loop, because growing `checks` while iterating over it would invalidate the
  // iteration.
  for (auto& c : copies) checks.push_back(std::move(c));
  txn.pending_fk_checks = std::move(checks);
}

bool rename_names(std::vector<std::string>& names, std::string_view old_name, std::string_view new_name) {
  bool changed = false;
  for (std::string& n : names) {
    // The comparison is exact, so callers must pass names in the same case as the checks hold
    // them.
    if (n == old_name) {
      n = std::string(new_name);
      changed = true;
    }
  }
  return changed;
}

}  // namespace

TableSchema without_column(const TableSchema& schema, std::size_t d) {
  const auto& value_columns = schema.non_key_positions();
  const auto at = std::find(value_columns.begin(), value_columns.end(), d);
  // Key columns are not among the non-key positions, so dropping one ends here. `d` must be a
  // value column.
  if (at == value_columns.end()) unreachable("cannot drop PK column via without_column");
  // The two position lists run in parallel: the same index gives a column's logical position in
  // one and its physical slot in the other.
  const std::uint16_t slot = schema.non_key_physical_positions()[static_cast<std::size_t>(at - value_columns.begin())];

  std::vector<std::uint16_t> dropped = schema.dropped_physical_positions();
  // The physical slot is recorded as dropped and not closed up, while the logical positions below
  // are renumbered without a gap. Dropping column 1 of 0, 1, 2 leaves 0 and 1, with the old slot
  // remembered.
  dropped.push_back(slot);
  std::sort(dropped.begin(), dropped.end());

  std::vector<TableColumn> columns;
  for (const TableColumn& c : schema.columns) {
    if (c.position == d) continue;
    columns.push_back(c);
    columns.back().position = static_cast<std::uint16_t>(columns.size() - 1);
  }
  std::vector<std::uint16_t> key;
  // `d` cannot occur here, since key columns were ruled out above.
  for (std::uint16_t p : schema.primary_key) key.push_back(shifted(p, d));

  std::vector<IndexSchema> indexes = schema.indexes;
  for (IndexSchema& ix : indexes) {
    for (IndexKey& k : ix.columns) {
      // Index keys are renumbered and not removed, so no index may still have `d` as a key column
      // when this is called.
      if (auto* c = std::get_if<IndexKey::Column>(&k.part)) c->position = shifted(c->position, d);
    }
    std::vector<std::uint16_t> filters;
    for (std::uint16_t f : ix.ann_filter_cols) {
      // Unlike the keys, a filter column that is being dropped is simply left out of its index.
      if (f != d) filters.push_back(shifted(f, d));
    }
    ix.ann_filter_cols = std::move(filters);
  }
  std::vector<ForeignKeyDef> foreign_keys = schema.foreign_keys;
  for (ForeignKeyDef& fk : foreign_keys) {
    // As with index keys, the foreign keys must not use `d` themselves.
    for (std::uint16_t& p : fk.columns) p = shifted(p, d);
  }
  const std::string name = ascii_lowercase(schema.columns[d].name).to_string();
  std::vector<TableCheckConstraint> checks;
  for (const TableCheckConstraint& c : schema.check_constraints) {
    if (ascii_lowercase(c.sql).view().find(name) == std::string_view::npos) checks.push_back(c);
  }
  auto built = TableSchema::create(schema.name, std::move(columns), std::move(key), std::move(indexes),
                                   std::move(checks), std::move(foreign_keys), std::move(dropped));
  if (!built) unreachable("unrepresentable schema column layout");
  built->strict = schema.strict;
  built->temporary = schema.temporary;
  return std::move(*built);
}

TableSchema rebuild(TableSchema schema) {
  // Taken before the members are moved out below, as are the two flags.
  std::vector<std::uint16_t> dropped = schema.dropped_physical_positions();
  const bool strict = schema.strict;
  const bool temporary = schema.temporary;
  auto built = TableSchema::create(std::move(schema.name), std::move(schema.columns), std::move(schema.primary_key),
                                   std::move(schema.indexes), std::move(schema.check_constraints),
                                   std::move(schema.foreign_keys), std::move(dropped));
  if (!built) unreachable("unrepresentable schema column layout");
  built->strict = strict;
  built->temporary = temporary;
  return std::move(*built);
}

// Order and count are kept, so the result can be matched with the input position by position.
std::vector<std::string> lowercased_names(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const std::string& n : names) out.push_back(ascii_lowercase(n).to_string());
  return out;
}

void rename_column_in_deferred_checks(WriteTxn& txn, std::string_view table, std::string_view old_name,
                                      std::string_view new_name) {
  rename_checks(txn, [&](catalog::DeferredFkCheck& c) {
    bool changed = false;
    // Both sides are tested because a table may reference itself, and `|=` still runs the second
    // rename when the first has changed something.
    if (c.child_table == table) changed |= rename_names(c.child_columns, old_name, new_name);
    if (c.referenced_table == table) changed |= rename_names(c.referenced_columns, old_name, new_name);
    return changed;
  });
}

void rename_table_in_deferred_checks(WriteTxn& txn, std::string_view old_name, std::string_view new_name) {
  rename_checks(txn, [&](catalog::DeferredFkCheck& c) {
    bool changed = false;
    if (c.child_table == old_name) {
      c.child_table = std::string(new_name);
      changed = true;
    }
    // Not an else branch: in a check on a self-referencing table both names must change.
    if (c.referenced_table == old_name) {
      c.referenced_table = std::string(new_name);
      changed = true;
    }
    return changed;
  });
}

}  // namespace orvanta::sql::ddl
