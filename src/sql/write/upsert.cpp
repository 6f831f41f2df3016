/*
 * Takes one proposed row at a time through ON CONFLICT, ending in an insert, a skip, an update of
 * the stored row, or an error. write() first looks for an equal primary key, then probes the
 * arbiter's index if there is one, and after that tries the insert through upsert_in_place() or
 * general_path(). Conflicts found on the index route or in general_path() reach
 * apply_conflict_update(), which gathers transition rows and deferred foreign-key checks across
 * the whole statement. Callers therefore run begin(), write() per row,
 * fire_after_statement_triggers() and finish() in that order, on one Upserter. The transaction,
 * catalog, schema and plan are held by reference and must outlive it.
 */
#include "sql/write/upsert.h"

#include <memory>

#include "sql/catalog/catalog.h"
#include "sql/catalog/constraint_indexes.h"
#include "sql/catalog/index_build.h"
#include "sql/catalog/key_twins.h"
#include "sql/catalog/stored_row.h"
#include "sql/eval/eval_context.h"
#include "sql/eval/eval_expr_services.h"
#include "sql/rows/index_key.h"
#include "sql/rows/table_row.h"
#include "sql/write/index_entries.h"
#include "sql/write/insert_assembly.h"
#include "sql/write/row_mutation.h"
#include "sql/write/triggers.h"
#include "txn/write_txn.h"

namespace orvanta::sql::write {

namespace {

using UpsertKind = UpsertOutcome::Kind;


// The span borrows the buffer's memory, so the buffer must stay alive while the span is in use;
// find_conflicting_row() copies the bytes out for that reason.
std::span<const std::uint8_t> bytes_of(const SecretBuffer& stored) { return {stored.data(), stored.size()}; }

UpsertOutcome upsert_outcome(UpsertKind kind) { return UpsertOutcome{kind, std::nullopt}; }

// Ann indexes are the kind general_path() writes no entries for. A table with no other kind is
// finished as soon as its row is stored.
bool has_entry_index(const TableSchema& schema) {
  for (const IndexSchema& index : schema.indexes) {
    if (index.kind.tag != IndexKind::Tag::Ann) return true;
  }
  return false;
}

}  // namespace

// Settles once, before the first row, which triggers matter and whether the short route may be
// used. With DO NOTHING the three flags stay false.
Upserter::Upserter(WriteTxn& txn, catalog::Catalog& catalog, const TableSchema& schema, const ConflictPlan& plan,
                   bool returning)
    : txn_(txn), catalog_(catalog), schema_(schema), plan_(plan), returning_(returning) {
  if (plan.do_update) {
    update_triggers_ = has_event_triggers(catalog, schema.name, catalog::TriggerEvent::Kind::Update);
    statement_update_triggers_ = has_statement_triggers(catalog, schema.name, catalog::TriggerEvent::Kind::Update);
  }
  // The short route rewrites one stored value and does nothing else, so whatever a changed row
  // could affect rules it out: index entries, foreign keys in either direction and update
  // triggers. update_triggers_ is read here and so has to be set first. Since the table has no
  // indexes, probe_index() finds nothing and write() gets to upsert_in_place() unless the key has
  // an equal twin.
  in_place_ = plan.do_update && plan.arbiter && plan.arbiter->kind == ConflictArbiter::Kind::PrimaryKey &&
              schema.indexes.empty() && schema.foreign_keys.empty() &&
              catalog.child_foreign_keys(schema.name).empty() && !update_triggers_;
  for (const TableColumn& c : schema.columns) in_place_ = in_place_ && !c.generated_kind;
  // Assigning a key column could move the row to another key, while the short route writes back
  // under the key it found.
  for (const ResolvedAssignment& a : plan.assignments) in_place_ = in_place_ && !schema.key_index_of(a.position);
}

Result<Row, SqlError> Upserter::decode_stored(std::span<const std::uint8_t> key,
                                              std::span<const std::uint8_t> value) const {
  return catalog::decode_table_row(schema_, key, value, ColumnEvalContext{eval::EvalExprServices::instance(), nullptr});
}

// Tells whether a collision in this index is one the ON CONFLICT clause covers. Without an arbiter
// every index qualifies. A primary-key arbiter also covers the index that backs key equality,
// because a collision there is a primary-key collision found by another way.
bool Upserter::is_arbiter(std::size_t index) const {
  if (!plan_.arbiter) return true;
  if (plan_.arbiter->kind == ConflictArbiter::Kind::PrimaryKey) {
    return catalog::is_pk_equality_index(schema_, schema_.indexes[index]);
  }
  return plan_.arbiter->index == index;
}

// The arbiter's index; for the primary key the index that backs it, when a
// key column compares other than byte by byte.
std::optional<std::size_t> Upserter::probe_index() const {
  // With no arbiter a conflict may come from any unique index, so there is no single one to ask
  // first; general_path() meets it while writing entries.
  if (!plan_.arbiter) return std::nullopt;
  if (plan_.arbiter->kind == ConflictArbiter::Kind::UniqueIndex) return plan_.arbiter->index;
  for (std::size_t i = 0; i < schema_.indexes.size(); ++i) {
    if (catalog::is_pk_equality_index(schema_, schema_.indexes[i])) return i;
  }
  return std::nullopt;
}

Result<UpsertOutcome, SqlError> Upserter::write(std::span<const Value> row, std::span<const Value> keys,
                                                std::span<const std::uint8_t> key,
                                                std::span<const std::uint8_t> value) {
  // A stored primary key equal to this one under the dialect's equality
  // (-0.0 and 0.0) is this row's key taken, as an equal key would be.
  if (auto twin = ORV_TRY(catalog::find_key_twin(txn_, schema_.name, key, catalog::kAllItems))) {
    // The clause names a unique index, so a taken primary key is outside it and fails as in a
    // plain INSERT.
    if (plan_.arbiter && plan_.arbiter->kind == ConflictArbiter::Kind::UniqueIndex) {
      return std::unexpected(SqlError::DuplicateKey{});
    }
    if (!plan_.do_update) return upsert_outcome(UpsertKind::Skipped);
    // The update goes to the twin's key, not the proposed one: if 0.0 is stored and -0.0 proposed,
    // the row lives under the bytes of 0.0.
    return update_conflicting_row(twin->key, row);
  }
  // Probing before anything is written spares an insert and its undo. It also gives the arbiter
  // precedence: a row that collides both there and in another unique index is skipped or updated,
  // instead of failing on the other index.
  if (const auto probe = probe_index()) {
    if (const auto found = ORV_TRY(find_conflicting_row(*probe, row, keys))) {
      if (!plan_.do_update) return upsert_outcome(UpsertKind::Skipped);
      return update_conflicting_row(*found, row);
    }
  }
  if (in_place_) return upsert_in_place(key, value, row);
  return general_path(row, keys, key, value);
}

// Inserts the row or rewrites the stored value under the same key, without going through the row
// mutation. It relies on the conditions behind in_place_, since it touches no index, foreign key
// or row trigger.
Result<UpsertOutcome, SqlError> Upserter::upsert_in_place(std::span<const std::uint8_t> key,
                                                          std::span<const std::uint8_t> value,
                                                          std::span<const Value> proposed) {
  // One call both tests the key and stores the row. An empty result means the row went in;
  // otherwise the result holds the stored value, which is left unchanged and needs no second read.
  auto existing = txn_.insert_if_absent(schema_.name, key, value);
  if (!existing) return std::unexpected(SqlError(std::move(existing).error()));
  if (!existing->has_value()) return upsert_outcome(UpsertKind::Inserted);
  const std::span<const std::uint8_t> old_bytes = bytes_of(**existing);
  std::optional<Row> old_row;
  if (returning_ || !plan_.increments) old_row = ORV_TRY(decode_stored(key, old_bytes));
  // The view works on its own copy of the stored bytes, so an error halfway through the increments
  // leaves the table as it was.
  EncodedRowView row(Bytes(old_bytes.begin(), old_bytes.end()));
  bool patched = false;
  if (plan_.increments) patched = ORV_TRY(apply_increments(row));
  Bytes new_value;
  std::optional<Row> new_row;
  if (patched) {
    new_value = std::move(row).take();
  } else {
    if (!ORV_TRY(condition_holds(*old_row, proposed))) return upsert_outcome(UpsertKind::Skipped);
    new_row = ORV_TRY(apply_assignments(schema_, plan_.assignments, *old_row, proposed));
    // The new row comes from the assignments, so the checks made on the proposed row say nothing
    // about it and are made again here.
    ORV_CHECK(check_not_null(schema_, *new_row));
    ORV_CHECK(check_constraints(schema_, *new_row, {}));
    ORV_CHECK(encode_table_row(schema_, *new_row, new_value));
  }
  // Both ways of building the value meet here, so a patched row is held to the limit as well as a
  // re-encoded one. A value of exactly kMaxValue bytes passes.
  if (new_value.size() > WriteTxn::kMaxValue) {
    return std::unexpected(SqlError::RowTooLarge{new_value.size(), WriteTxn::kMaxValue});
  }
  catalog_.note_table_write(schema_.name);
  auto written = txn_.table_insert(schema_.name, key, new_value);
  if (!written) return std::unexpected(SqlError(std::move(written).error()));
  UpsertOutcome result = upsert_outcome(UpsertKind::Updated);
  if (returning_) {
    // The patched route built no decoded row, so RETURNING gets one from the bytes just written.
    if (!new_row) new_row = ORV_TRY(decode_stored(key, new_value));
    result.updated = ReturningRow{std::move(old_row), std::move(new_row)};
  }
  return result;
}

Result<bool, SqlError> Upserter::apply_increments(EncodedRowView& stored) {
  // The plan must hold increments, which upsert_in_place() tests before calling. scratch_ is a
  // member so that its memory can be reused from row to row.
  return apply_conflict_increments(*plan_.increments, stored, scratch_);
}

Result<bool, SqlError> apply_conflict_increments(std::span<const ConflictIncrement> increments,
                                                 EncodedRowView& stored, Bytes& scratch) {
  // The types are checked in a pass of their own, before any cell changes. With an integer in the
  // first cell and text in the second, the answer is false and the first cell still has its old
  // value.
  for (const ConflictIncrement& inc : increments) {
    const Value cell = ORV_TRY(stored.decode_column(inc.slot));
    if (!cell.is_null() && !cell.is(TypeTag::Integer)) return false;
  }
  for (const ConflictIncrement& inc : increments) {
    const Value cell = ORV_TRY(stored.decode_column(inc.slot));
    if (cell.is_null()) continue;
    std::int64_t out = 0;
    // The builtins report overflow instead of wrapping: 9223372036854775807 plus 1 is an error,
    // while 5 minus 3 stores 2. Subtraction has its own branch because the smallest 64-bit integer
    // has no positive counterpart, so negating the amount and adding could itself overflow.
    const bool overflow = inc.subtract ? __builtin_sub_overflow(cell.as_integer(), inc.amount, &out)
                                       : __builtin_add_overflow(cell.as_integer(), inc.amount, &out);
    if (overflow) return std::unexpected(SqlError::IntegerOverflow{});
    ORV_CHECK(stored.set_column(inc.slot, Value::integer(out), scratch));
  }
  return true;
}

// Stores the row first, then its index entries, remembering the entries in written_ so that a
// later collision can be undone. The first collision ends the loop, and what happens next depends
// on whether that index is the arbiter.
Result<UpsertOutcome, SqlError> Upserter::general_path(std::span<const Value> row, std::span<const Value> keys,
                                                       std::span<const std::uint8_t> key,
                                                       std::span<const std::uint8_t> value) {
  auto existing = txn_.insert_if_absent(schema_.name, key, value);
  if (!existing) return std::unexpected(SqlError(std::move(existing).error()));
  if (existing->has_value()) {
    // The primary key is taken; the stored row stays as it was.
    if (plan_.arbiter && plan_.arbiter->kind == ConflictArbiter::Kind::UniqueIndex) {
      return std::unexpected(SqlError::DuplicateKey{});
    }
    if (!plan_.do_update) return upsert_outcome(UpsertKind::Skipped);
    Row old_row = ORV_TRY(decode_stored(key, bytes_of(**existing)));
    return apply_conflict_update(key, std::move(old_row), row);
  }
  if (!has_entry_index(schema_)) return upsert_outcome(UpsertKind::Inserted);
  // The list describes the current row alone; entries left from an earlier row would be deleted by
  // this row's undo.
  written_.clear();
  std::optional<std::size_t> conflict;
  for (std::size_t i = 0; i < schema_.indexes.size() && !conflict; ++i) {
    const IndexSchema& index = schema_.indexes[i];
    switch (index.kind.tag) {
      case IndexKind::Tag::BTree: break;
      // Inverted indexes are never unique: their entries follow once the
      // row is known to stay.
      case IndexKind::Tag::Ann:
      case IndexKind::Tag::Gin:
      case IndexKind::Tag::Fts: continue;
    }
    if (cancel_requested(txn_.cancel_token)) return std::unexpected(cancelled_error());
    bool holds_null = false;
    std::optional<KeyBuffer> entry = ORV_TRY(index_entry_key(schema_, index, row, keys, &holds_null));
    // The row has no entry in this index, so it cannot collide there.
    if (!entry) continue;
    const KeyBuffer entry_value = ORV_TRY(index_key_values(index, row, keys));
    const std::string tree = catalog::index_tree_name(schema_.name, index.name);
    // A NULL in the key makes the entry distinct from the others even in a unique index, so two
    // rows holding NULL there do not conflict.
    if (!index.unique || holds_null) {
      // The entry key ends in this row's new primary key: it collides with no other row.
      auto inserted = txn_.table_insert(tree, *entry, entry_value);
      if (!inserted) return std::unexpected(SqlError(std::move(inserted).error()));
      if (*inserted) written_.push_back(WrittenEntry{i, std::move(*entry)});
      continue;
    }
    auto taken = txn_.insert_if_absent(tree, *entry, entry_value);
    if (!taken) return std::unexpected(SqlError(std::move(taken).error()));
    if (taken->has_value()) {
      // This entry belongs to another row, so it is not added to written_; undo_insert() would
      // otherwise remove it from the index.
      conflict = i;
    } else {
      const bool twin = ORV_TRY(catalog::find_key_twin(txn_, tree, *entry, index.columns.size())).has_value();
      // Recorded before the twin is acted on: the entry is already in the tree, and undo_insert()
      // must find it in the list. This happens when the index holds 0.0 and the row brings -0.0,
      // whose bytes differ but which compare equal.
      written_.push_back(WrittenEntry{i, std::move(*entry)});
      if (twin) conflict = i;
    }
  }
  if (!conflict) {
    for (const IndexSchema& index : schema_.indexes) {
      if (index.kind.tag == IndexKind::Tag::Gin || index.kind.tag == IndexKind::Tag::Fts) {
        ORV_CHECK(add_index_entry(txn_, schema_, index, row, keys));
      }
    }
    return upsert_outcome(UpsertKind::Inserted);
  }
  // The undo has to come before the lookup below. After a twin collision the proposed row's own
  // entry is still in the tree, and find_conflicting_row() would match its exact bytes and return
  // the proposed key instead of the stored row's.
  ORV_CHECK(undo_insert(key));
  if (!is_arbiter(*conflict)) {
    const IndexSchema& index = schema_.indexes[*conflict];
    // The index backing the primary key is reported as a duplicate key, so the error is the same
    // whichever way the collision was found.
    if (catalog::is_pk_equality_index(schema_, index)) return std::unexpected(SqlError::DuplicateKey{});
    return std::unexpected(SqlError::UniqueViolation{index.name});
  }
  if (!plan_.do_update) return upsert_outcome(UpsertKind::Skipped);
  const auto found = ORV_TRY(find_conflicting_row(*conflict, row, keys));
  // The loop has just seen a collision here, so finding none means the index contradicts itself;
  // this is an error, not a skip.
  if (!found) return std::unexpected(invalid_value("unique index missing expected collision entry"));
  return update_conflicting_row(*found, row);
}

// Removes the entries written for the proposed row, the last first, then the row.
Result<void, SqlError> Upserter::undo_insert(std::span<const std::uint8_t> key) {
  for (auto it = written_.rbegin(); it != written_.rend(); ++it) {
    const IndexSchema& index = schema_.indexes[it->index];
    auto removed = txn_.table_delete(catalog::index_tree_name(schema_.name, index.name), it->key);
    if (!removed) return std::unexpected(SqlError(std::move(removed).error()));
  }
  written_.clear();
  auto removed = txn_.table_delete(schema_.name, key);
  if (!removed) return std::unexpected(SqlError(std::move(removed).error()));
  return {};
}

// The stored primary key of the row whose entry in a unique index the
// proposed row would take; none when the row has no entry there or its key
// holds a NULL.
Result<std::optional<KeyBuffer>, SqlError> Upserter::find_conflicting_row(std::size_t index,
                                                                         std::span<const Value> row,
                                                                         std::span<const Value> keys) {
  const IndexSchema& schema_index = schema_.indexes[index];
  bool holds_null = false;
  const std::optional<KeyBuffer> entry = ORV_TRY(index_entry_key(schema_, schema_index, row, keys, &holds_null));
  if (!entry || holds_null) return std::optional<KeyBuffer>();
  const std::string tree = catalog::index_tree_name(schema_.name, schema_index.name);
  // The exact bytes are tried first, and the search for an equal but differently encoded key runs
  // only when they are absent. In both cases the value stored under the entry is taken as the
  // row's primary key.
  auto stored = txn_.table_get(tree, *entry);
  if (!stored) return std::unexpected(SqlError(std::move(stored).error()));
  if (!*stored) {
    auto twin = ORV_TRY(catalog::find_key_twin(txn_, tree, *entry, schema_index.columns.size()));
    if (!twin) return std::optional<KeyBuffer>();
    return std::optional<KeyBuffer>(std::move(twin->value));
  }
  const std::span<const std::uint8_t> key = bytes_of(**stored);
  return std::optional<KeyBuffer>(KeyBuffer(key.begin(), key.end()));
}

// `key` is the stored row's key and may differ from the proposed row's when the conflict was in a
// secondary index. The proposed row serves only as excluded. An entry that leads to no row is an
// error.
Result<UpsertOutcome, SqlError> Upserter::update_conflicting_row(std::span<const std::uint8_t> key,
                                                                 std::span<const Value> proposed) {
  auto stored = txn_.table_get(schema_.name, key);
  if (!stored) return std::unexpected(SqlError(std::move(stored).error()));
  if (!*stored) return std::unexpected(invalid_value("primary row missing for DO UPDATE target"));
  Row old_row = ORV_TRY(decode_stored(key, bytes_of(**stored)));
  return apply_conflict_update(key, std::move(old_row), proposed);
}

// The stored row read as the table's row, the proposed one as excluded.
Result<UpsertOutcome, SqlError> Upserter::apply_conflict_update(std::span<const std::uint8_t> key, Row old_row,
                                                                std::span<const Value> proposed) {
  if (!ORV_TRY(condition_holds(old_row, proposed))) return upsert_outcome(UpsertKind::Skipped);
  Row new_row = ORV_TRY(apply_assignments(schema_, plan_.assignments, old_row, proposed));
  // Noted after the condition has passed, so a row the WHERE leaves alone does not count as a
  // write.
  catalog_.note_table_write(schema_.name);
  auto m = std::make_unique<TableMutation>();
  m->schema = &schema_;
  m->updated_columns = plan_.updated_columns;
  m->has_child_tables = !catalog_.child_foreign_keys(schema_.name).empty();
  m->has_row_event_triggers = update_triggers_;
  m->recheck_rows = m->has_child_tables || update_triggers_ || !schema_.foreign_keys.empty();
  // Rows are collected for two readers, RETURNING and the transition tables of the AFTER statement
  // triggers. With neither, returned_rows may be empty and the outcome carries just its kind.
  m->collect_rows = returning_ || statement_update_triggers_;
  m->is_statement_table = true;
  m->pending.push_back(RowChange{KeyBuffer(key.begin(), key.end()), std::move(old_row), std::move(new_row)});
  // deferred_ is shared by the updates of the statement, and finish() checks what they left in it.
  MutationOutcome done = ORV_TRY(apply_row_mutation(txn_, catalog_, std::move(m), deferred_));
  // A row that a trigger or cascade deleted before its update was not
  // changed.
  if (done.rows_written == 0) return upsert_outcome(UpsertKind::Skipped);
  UpsertOutcome result = upsert_outcome(UpsertKind::Updated);
  if (done.returned_rows.empty()) return result;
  ReturningRow& changed = done.returned_rows.back();
  // The copies are made before `changed` is moved into the result below. Old and new rows are
  // pushed together, so equal positions in the two lists belong to the same update.
  if (statement_update_triggers_ && changed.old_row && changed.new_row) {
    old_rows_.push_back(*changed.old_row);
    new_rows_.push_back(*changed.new_row);
  }
  if (returning_) result.updated = std::move(changed);
  return result;
}

// The DO UPDATE condition over the stored row, the proposed one read as
// excluded: NULL, FALSE and INTEGER 0 leave the row alone.
Result<bool, SqlError> Upserter::condition_holds(std::span<const Value> old_row, std::span<const Value> proposed) {
  if (plan_.where_clause == nullptr) return true;
  eval::EvalScope scope;
  // Both rows have the table's column layout, so one column map serves for the stored row and for
  // excluded.
  scope.columns = &schema_.column_map();
  scope.row = old_row;
  scope.excluded_columns = &schema_.column_map();
  scope.excluded_row = proposed;
  const Value decided = ORV_TRY(eval::eval_expr_in_context(*plan_.where_clause, eval::EvalEnv{scope}));
  return predicate_admits_row(decided);
}

Result<void, SqlError> Upserter::begin() {
  // BEFORE triggers run ahead of the first change, so the transition tables passed are empty.
  if (!statement_update_triggers_) return {};
  return fire_statement_triggers(txn_, catalog_, schema_.name, catalog::TriggerTiming::Before,
                                 FiringEvent{catalog::TriggerEvent::Kind::Update, plan_.updated_columns},
                                 schema_.columns, {}, {});
}

Result<void, SqlError> Upserter::fire_after_statement_triggers() {
  // Call this after the last write(): the two lists grow as rows are updated, and an earlier call
  // would hand over part of them.
  if (!statement_update_triggers_) return {};
  return fire_statement_triggers(txn_, catalog_, schema_.name, catalog::TriggerTiming::After,
                                 FiringEvent{catalog::TriggerEvent::Kind::Update, plan_.updated_columns},
                                 schema_.columns, old_rows_, new_rows_);
}

Result<void, SqlError> Upserter::finish() { return check_fk_backing_index(txn_, catalog_, deferred_); }

}  // namespace orvanta::sql::write
