/*
 * Finds the child rows that reference a parent key and runs the checks held until the end of a
 * statement. A search walks the child's backing index from an encoded prefix, collects entry and
 * primary keys, and reads the rows themselves only when candidates need confirming. For a held
 * check the index is looked up again, the search is repeated with the saved prefix, the rows found
 * are loaded, and each goes through the ordinary child-side check. Cancellation is tested per
 * entry, so a parent with many children can still be interrupted.
 */
#include "sql/write/fk_referencing.h"

#include <algorithm>

#include <fmt/core.h>

#include "sql/catalog/catalog.h"
#include "sql/catalog/foreign_key_check.h"
#include "sql/catalog/index_build.h"
#include "sql/catalog/stored_row.h"
#include "sql/eval/eval_expr_services.h"
#include "sql/plan/entry_source.h"
#include "sql/plan/scan.h"
#include "sql/catalog/key_twins.h"
#include "sql/write/fk_check.h"
#include "txn/write_txn.h"

namespace orvanta::sql::write {

namespace {

using plan::EntryBytes;

ColumnEvalContext child_eval_context() { return ColumnEvalContext{eval::EvalExprServices::instance(), nullptr}; }

}  // namespace

Result<const IndexSchema*, SqlError> child_backing_index(const TableSchema& child, const ForeignKeyDef& fk,
                                                         const std::vector<Collation>& markers) {
  // With a different number of markers than key columns no index is tried, and the caller gets the
  // same error as for a missing index.
  if (markers.size() == fk.columns.size()) {
    for (const IndexSchema& index : child.indexes) {
      if (catalog::is_child_side_index(index, fk, markers)) return &index;
    }
  }
  return std::unexpected(
      SqlError::ForeignKeyViolation{fmt::format("no index backs the foreign key on '{}'", child.name)});
}

Result<KeyBuffer, SqlError> referencing_prefix(const IndexSchema& backing, std::span<const std::uint16_t> positions,
                                               std::span<const Value> parent_row) {
  KeyBuffer prefix;
  for (std::size_t i = 0; i < positions.size(); ++i) {
    // Part i of the index is paired with positions[i], so the positions must follow the index's
    // column order and not outnumber its parts. The collation comes from the index, not from the
    // key, because the bytes must match what the index stored.
    const IndexKey::Column* part = backing.columns[i].column();
    const Collation collation = part != nullptr ? part->collation : Collation::Binary;
    ORV_CHECK(encode_index_key_value(parent_row[positions[i]], collation, prefix));
  }
  return prefix;
}

Result<std::vector<ReferencingEntry>, SqlError> find_referencing_rows(
    WriteTxn& txn, const TableSchema& child, const ForeignKeyDef& fk, const IndexSchema& backing,
    const std::vector<Collation>& markers, const KeyBuffer& prefix, const KeyBuffer* expected) {
  if (cancel_requested(txn.cancel_token)) return std::unexpected(cancelled_error());
  std::vector<ReferencingEntry> found;
  plan::WriteSource source(txn);
  const std::size_t index_columns = backing.columns.size();
  const std::size_t pk_columns = child.primary_key.size();
  const std::string tree = catalog::index_tree_name(child.name, backing.name);
  const auto take = [&](EntryBytes k, EntryBytes v) -> Result<bool, SqlError> {
    if (cancel_requested(txn.cancel_token)) return std::unexpected(cancelled_error());
    KeyBuffer child_key = ORV_TRY(plan::index_entry_primary_key(k, v, backing.unique, index_columns, pk_columns));
    found.push_back(ReferencingEntry{KeyBuffer(k.begin(), k.end()), std::move(child_key)});
    return true;
  };
  // A REAL zero or NaN in the parent key: children may hold its other
  // encodings (-0.0 under 0.0, NaNs of other payloads), as the child-side
  // check accepts them.
  const bool twins = ORV_TRY(catalog::visit_key_twins(txn, tree, prefix, fk.columns.size(), take));
  // When visit_key_twins returns true it has already fed the matching entries to take, and walking
  // the prefix as well would collect entries twice.
  if (!twins) {
    ORV_CHECK(source.walk_with(tree, prefix, [&](EntryBytes k, EntryBytes v) -> Result<bool, SqlError> {
      // Keys come in ascending order from the prefix on, so the first key without it ends the
      // walk. With prefix 05, entries 05 01 and 05 09 are taken and 06 02 stops it. The size test
      // comes first because std::equal would read past a shorter key.
      if (k.size() < prefix.size() || !std::equal(prefix.begin(), prefix.end(), k.begin())) return false;
      return take(k, v);
    }));
  }
  if (expected == nullptr) return found;
  // The index folds what the key compares exactly: keep only the rows whose
  // key columns equal the parent values under the key's own rules.
  std::vector<ReferencingEntry> confirmed;
  KeyBuffer own;
  for (ReferencingEntry& entry : found) {
    if (cancel_requested(txn.cancel_token)) return std::unexpected(cancelled_error());
    auto stored = txn.table_get(child.name, entry.child_key);
    if (!stored) return std::unexpected(SqlError(std::move(stored).error()));
    // The outer result is a storage failure and ends the search; an empty inner one only means the
    // row is gone.
    if (!*stored) continue;
    const Row row = ORV_TRY(catalog::decode_table_row(child, entry.child_key,
                                                      std::span<const std::uint8_t>((*stored)->data(), (*stored)->size()),
                                                      child_eval_context()));
    catalog::encode_fk_key(markers, fk.columns, row, own);
    // Behind a NOCASE index, a parent 'ABC' also finds a child 'abc'. Under bytewise markers the
    // two encode differently, so only a child holding 'ABC' is confirmed.
    if (own == *expected) confirmed.push_back(std::move(entry));
  }
  return confirmed;
}

// Rows that are gone are skipped, so the result can be shorter than entries and the two must not
// be matched up by position.
Result<UpdateTargets, SqlError> load_child_rows(WriteTxn& txn, const TableSchema& child,
                                                const std::vector<ReferencingEntry>& entries) {
  UpdateTargets rows;
  rows.reserve(entries.size());
  for (const ReferencingEntry& entry : entries) {
    if (cancel_requested(txn.cancel_token)) return std::unexpected(cancelled_error());
    auto stored = txn.table_get(child.name, entry.child_key);
    if (!stored) return std::unexpected(SqlError(std::move(stored).error()));
    if (!*stored) continue;
    Row row = ORV_TRY(catalog::decode_table_row(child, entry.child_key,
                                                std::span<const std::uint8_t>((*stored)->data(), (*stored)->size()),
                                                child_eval_context()));
    rows.push_back(TargetRow{entry.child_key, std::move(row)});
  }
  return rows;
}

Result<void, SqlError> check_fk_backing_index(WriteTxn& txn, const catalog::Catalog& catalog,
                                              std::vector<DeferredFkCheck>& checks) {
  // The list is emptied before the first check runs, so after a failure the remaining checks are
  // dropped, not left behind for a later call.
  std::vector<DeferredFkCheck> taken = std::move(checks);
  checks.clear();
  KeyBuffer probe;
  for (const DeferredFkCheck& check : taken) {
    const TableSchema& child = *check.child;
    const ForeignKeyDef& fk = child.foreign_keys[check.fk_index];
    const IndexSchema* backing = ORV_TRY(child_backing_index(child, fk, check.markers));
    const auto entries = ORV_TRY(find_referencing_rows(txn, child, fk, *backing, check.markers, check.prefix,
                                                       check.expected ? &*check.expected : nullptr));
    const UpdateTargets rows = ORV_TRY(load_child_rows(txn, child, entries));
    // A row passes if its parent exists by now: when the statement removed parent 5 and put
    // another 5 in its place, children holding 5 are accepted.
    for (const TargetRow& row : rows) ORV_CHECK(check_row_foreign_keys(txn, catalog, child, fk, row.row, probe));
  }
  return {};
}

}  // namespace orvanta::sql::write
