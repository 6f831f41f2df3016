/*
 * Applies an UPDATE or DELETE to rows that were already found, with constraints, triggers, index
 * upkeep and foreign key actions. `prepare_table_mutation` computes the new rows and fires the
 * BEFORE statement triggers; `apply_row_mutation` then writes them one at a time. Cascades do not
 * recurse: a work stack interleaves the rows of the statement's table with those of child tables.
 * The children of a row are dealt with before its AFTER triggers and its RETURNING pair. NO ACTION
 * keys are only queued, in a list that the caller owns.
 */
#include "sql/write/row_mutation.h"

#include <bit>

#include <fmt/core.h>

#include "common/identifier.h"
#include "sql/catalog/catalog.h"
#include "sql/catalog/index_build.h"
#include "sql/catalog/stored_row.h"
#include "sql/eval/eval_context.h"
#include "sql/eval/eval_expr_services.h"
#include "sql/frontend/expr.h"
#include "sql/rows/table_row.h"
#include "sql/value/value_equals.h"
#include "sql/write/fk_check.h"
#include "sql/write/index_entries.h"
#include "sql/write/insert_assembly.h"
#include "sql/write/row_writer.h"
#include "sql/write/triggers.h"
#include "sql/write/write_bookkeeping.h"
#include "txn/write_txn.h"

namespace orvanta::sql::write {

namespace {

// Whether the first plain-column key part of an inverted index holds the
// same value in both rows (its terms are then the same).
bool inverted_value_unchanged(const IndexSchema& index, std::span<const Value> before, std::span<const Value> after) {
  for (const IndexKey& part : index.columns) {
    if (const IndexKey::Column* c = part.column(); c != nullptr && c->position < before.size() &&
                                                   c->position < after.size()) {
      return values_identical(before[c->position], after[c->position]);
    }
  }
  // With no plain column to compare the answer is "changed", which costs a rewrite of the entries
  // but cannot leave stale terms behind.
  return false;
}

ColumnEvalContext mutation_eval_context() { return ColumnEvalContext{eval::EvalExprServices::instance(), nullptr}; }

// Evaluates with `row` as the current row. An empty `excluded` leaves the excluded scope unset, so
// it does not pass for a row without values.
Result<Value, SqlError> eval_over_row(const Expr& expr, const TableSchema& schema, std::span<const Value> row,
                                      std::span<const Value> excluded = {}) {
  eval::EvalScope scope;
  scope.columns = &schema.column_map();
  scope.row = row;
  if (!excluded.empty()) {
    scope.excluded_columns = &schema.column_map();
    scope.excluded_row = excluded;
  }
  return eval::eval_expr_in_context(expr, eval::EvalEnv{scope});
}

// The values come in primary key order, not column order: with key positions 2, 0 the row (a, b,
// c) gives (c, a).
Row key_values(const TableSchema& schema, const Row& row) {
  Row keys;
  keys.reserve(schema.primary_key_positions().size());
  for (std::size_t p : schema.primary_key_positions()) keys.push_back(row[p]);
  return keys;
}

SqlError storage(StorageError e) { return SqlError(std::move(e)); }

FiringEvent event_of(const TableMutation& m) {
  return FiringEvent{m.is_delete ? catalog::TriggerEvent::Kind::Delete : catalog::TriggerEvent::Kind::Update,
                     m.updated_columns};
}

// An absent row is an empty optional, not an error. The bytes are copied out because the caller
// holds them while trigger statements write to the same transaction.
Result<std::optional<Bytes>, SqlError> stored_bytes(WriteTxn& txn, const TableSchema& schema, const KeyBuffer& key) {
  auto stored = txn.table_get(schema.name, key);
  if (!stored) return std::unexpected(storage(std::move(stored).error()));
  if (!*stored) return std::optional<Bytes>();
  return std::optional<Bytes>(Bytes((*stored)->data(), (*stored)->data() + (*stored)->size()));
}

// The decoder gets the key as well as the stored bytes. As in `stored_bytes`, a missing row is an
// empty optional and only a storage or decoding failure is an error.
Result<std::optional<Row>, SqlError> read_row(WriteTxn& txn, const TableSchema& schema, const KeyBuffer& key) {
  auto stored = txn.table_get(schema.name, key);
  if (!stored) return std::unexpected(storage(std::move(stored).error()));
  if (!*stored) return std::optional<Row>();
  Row row = ORV_TRY(catalog::decode_table_row(
      schema, key, std::span<const std::uint8_t>((*stored)->data(), (*stored)->size()), mutation_eval_context()));
  return std::optional<Row>(std::move(row));
}

bool rows_identical(const Row& a, const Row& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!values_identical(a[i], b[i])) return false;
  }
  return true;
}

// The values at `positions` under the key's equality markers: equal bytes
// mean equal under the key's rules.
Result<KeyBuffer, SqlError> encode_under(const std::vector<Collation>& markers,
                                         std::span<const std::uint16_t> positions, const Row& row) {
  KeyBuffer out;
  // Stops at the shorter list, so a position without a marker adds nothing to the key.
  for (std::size_t i = 0; i < positions.size() && i < markers.size(); ++i) {
    ORV_CHECK(encode_index_key_value(row[positions[i]], markers[i], out));
  }
  return out;
}

// One foreign key that refers to the table being changed, resolved against
// it: the referenced columns with their markers and the child's backing index.
struct ChildKey {
  const TableSchema* child = nullptr;
  std::size_t fk_index = 0;
  catalog::ForeignKeyColumns referenced;
  const IndexSchema* backing = nullptr;

  const ForeignKeyDef& fk() const { return child->foreign_keys[fk_index]; }

  // No NULL in the old referenced values (a NULL key has no children), and
  // for an UPDATE a referenced value that changed under the key's rules.
  Result<bool, SqlError> action_needed(const Row& old_row, const std::optional<Row>& new_row) const {
    for (std::uint16_t p : referenced.positions) {
      if (old_row[p].is_null()) return false;
    }
    if (!new_row) return true;
    // Encoded bytes are compared, not values: under a marker that ignores case, a change from
    // 'Bob' to 'BOB' encodes the same and starts no action.
    const KeyBuffer before = ORV_TRY(encode_under(referenced.markers, referenced.positions, old_row));
    const KeyBuffer after = ORV_TRY(encode_under(referenced.markers, referenced.positions, *new_row));
    return before != after;
  }

  // True when a leading part of the backing index is no plain column or is collated otherwise than
  // the referenced key. Entries found by index prefix may then differ under the key's own rules
  // and have to be compared with the expected encoding. The backing index must have at least as
  // many parts as there are markers, since they are paired by position.
  bool needs_confirmation() const {
    for (std::size_t i = 0; i < referenced.markers.size(); ++i) {
      const IndexKey::Column* part = backing->columns[i].column();
      if (part == nullptr || part->collation != referenced.markers[i]) return true;
    }
    return false;
  }
};

// Fails when the key does not fit the parent or no backing index can be had. The result borrows
// the child's schema and index, so both must outlive it.
Result<ChildKey, SqlError> resolve_child_key(const TableSchema& parent, const catalog::ChildForeignKey& entry) {
  ChildKey key{entry.child, entry.fk_index, {}, nullptr};
  key.referenced = ORV_TRY(catalog::validate_foreign_key(parent, entry.fk()));
  key.backing = ORV_TRY(child_backing_index(*entry.child, entry.fk(), key.referenced.markers));
  return key;
}

// What a search by the old referenced values used and found. `expected` is set only when the index
// prefix alone does not settle equality; a NO ACTION check later takes over `prefix` and
// `expected`.
struct ChildSearch {
  KeyBuffer prefix;
  std::optional<KeyBuffer> expected;
  std::vector<ReferencingEntry> entries;
};

// Searches with the OLD parent row, since the children still hold the old values even once the
// parent itself has been rewritten.
Result<ChildSearch, SqlError> search_children(WriteTxn& txn, const ChildKey& key, const Row& old_row) {
  ChildSearch search;
  search.prefix = ORV_TRY(referencing_prefix(*key.backing, key.referenced.positions, old_row));
  if (key.needs_confirmation()) {
    search.expected = ORV_TRY(encode_under(key.referenced.markers, key.referenced.positions, old_row));
  }
  search.entries = ORV_TRY(find_referencing_rows(txn, *key.child, key.fk(), *key.backing, key.referenced.markers,
                                                 search.prefix, search.expected ? &*search.expected : nullptr));
  return search;
}

SqlError restrict_error(const TableSchema& parent, const TableSchema& child) {
  return SqlError::ForeignKeyViolation{
      fmt::format("cannot change '{}': referenced by '{}'", parent.name, child.name)};
}

bool named_in(const std::vector<std::string>& names, std::string_view column) {
  for (const std::string& n : names) {
    if (n.size() == column.size() && eq_ignore_ascii_case(n, column)) return true;
  }
  return false;
}

// ---- the work stack ----

// One entry of the work stack. Next: take the table's next pending row.
// After: finish a written row (its RETURNING pair), then Next. Children: the
// actions of the foreign keys that refer to `parent`, from list position
// `position` on, for one changed parent row.
struct Step {
  enum class Kind : std::uint8_t { Next, After, Children };
  Kind kind = Kind::Next;
  // Owned by exactly one step at a time: it moves from Next to After and back, and carries the
  // table's progress with it. Null for Children.
  std::unique_ptr<TableMutation> m;
  // Shared, because the After step and the Children steps of one row are on the stack together and
  // both read it.
  std::shared_ptr<const RowChange> r;
  const TableSchema* parent = nullptr;
  std::size_t position = 0;

  static Step next(std::unique_ptr<TableMutation> m) { return Step{Kind::Next, std::move(m), nullptr, nullptr, 0}; }
  static Step after(std::unique_ptr<TableMutation> m, std::shared_ptr<const RowChange> r) {
    return Step{Kind::After, std::move(m), std::move(r), nullptr, 0};
  }
  static Step children(const TableSchema* parent, std::shared_ptr<const RowChange> r, std::size_t position) {
    return Step{Kind::Children, nullptr, std::move(r), parent, position};
  }
};

// Runs one statement to its end. The stack is last in, first out, so a step pushed on top, such as
// a cascade into a child table, finishes with all it starts before the steps below it go on.
class Mutator {
 public:
  Mutator(WriteTxn& txn, catalog::Catalog& catalog, std::vector<DeferredFkCheck>& deferred)
      : txn_(txn), catalog_(catalog), deferred_(deferred) {}

  Result<MutationOutcome, SqlError> run(std::unique_ptr<TableMutation> mutation) {
    stack_.push_back(Step::next(std::move(mutation)));
    while (!stack_.empty()) {
      // Taken off the stack before it is handled, because the handlers push new steps and that may
      // move the vector's elements.
      Step step = std::move(stack_.back());
      stack_.pop_back();
      if (cancel_requested(txn_.cancel_token)) return std::unexpected(cancelled_error());
      switch (step.kind) {
        case Step::Kind::Next: ORV_CHECK(next_row(std::move(step.m))); break;
        case Step::Kind::After: ORV_CHECK(after_row(std::move(step.m), *step.r)); break;
        case Step::Kind::Children: ORV_CHECK(child_actions(std::move(step))); break;
      }
    }
    // The outcome is set only when a mutation marked as the statement's table runs out of rows, so
    // the mutation passed to `run` has to carry that mark.
    if (!outcome_) return std::unexpected(SqlError::Unsupported{"row mutation did not complete"});
    return std::move(*outcome_);
  }

 private:
  Result<void, SqlError> next_row(std::unique_ptr<TableMutation> m) {
    if (m->next == m->pending.size()) {
      if (m->has_transition_triggers) {
        // The transition rows were collected for every target, but skipped rows write nothing, and
        // `after_row` fills the slots without gaps. With 3 targets and the second one gone, slots
        // 0 and 1 hold the written rows and slot 2 is cut off here.
        const auto written = static_cast<std::size_t>(m->rows_written);
        if (m->old_transition_rows.size() > written) m->old_transition_rows.resize(written);
        if (m->new_transition_rows.size() > written) m->new_transition_rows.resize(written);
        ORV_CHECK(fire_statement_triggers(txn_, catalog_, m->schema->name, catalog::TriggerTiming::After,
                                          event_of(*m), m->schema->columns, m->old_transition_rows,
                                          m->new_transition_rows));
      }
      // Rows of cascaded child tables are left out of the count and of RETURNING: their mutation
      // ends here without setting the outcome.
      if (m->is_statement_table) outcome_ = MutationOutcome{std::move(m->returned_rows), m->rows_written};
      return {};
    }
    const TableSchema& schema = *m->schema;
    // The change is moved out, so a pending row is used once; `next` already points past it if the
    // row turns out to be gone.
    RowChange r = std::move(m->pending[m->next++]);
    // Earlier rows of this statement may have changed or deleted this one through cascades or
    // triggers since it was loaded.
    if (m->recheck_rows) {
      std::optional<Row> stored = ORV_TRY(read_row(txn_, schema, r.key));
      if (!stored) {
        // Deleted by a cascade earlier in this statement: not counted.
        stack_.push_back(Step::next(std::move(m)));
        return {};
      }
      if (!rows_identical(*stored, r.old_row)) {
        r.old_row = std::move(*stored);
        // The new row was computed from values that no longer hold, so it is made again from the
        // stored row. The `true` tells the row maker that this is a repeat; the first call passes
        // `false`.
        if (!m->is_delete && m->make_row) {
          r.new_row = ORV_TRY(m->make_row(r.old_row, true));
        } else if (!m->is_delete) {
          r.new_row = ORV_TRY(apply_assignments(schema, m->assignments, r.old_row));
        }
      }
    }
    // The order matters: triggers run first, then the checks on the new row, then RESTRICT, and
    // only then is the row written. Any failure up to that point leaves this row as it was stored.
    if (m->has_row_event_triggers) ORV_CHECK(fire_before_triggers(*m, r));
    if (r.new_row) ORV_CHECK(check_new_row(*m, r));
    if (m->has_child_tables) ORV_CHECK(restrict_precheck(*m, r));
    if (r.new_row) {
      ORV_CHECK(write_update(schema, r));
    } else {
      ORV_CHECK(write_delete(schema, r));
    }
    // Counted before the After step runs, which takes its transition slot from this count minus
    // one.
    ++m->rows_written;
    auto shared = std::make_shared<const RowChange>(std::move(r));
    const bool children = m->has_child_tables;
    // After goes below Children, so every foreign key action of this row is done before its AFTER
    // triggers fire and its RETURNING row is taken.
    stack_.push_back(Step::after(std::move(m), shared));
    // `schema` is still valid although `m` has moved away: it refers to the table's schema, not to
    // anything inside the mutation.
    if (children) stack_.push_back(Step::children(&schema, std::move(shared), 0));
    return {};
  }

  // The triggers see copies; their statements may touch any row but the one
  // being processed, whose stored bytes must come out as they went in.
  Result<void, SqlError> fire_before_triggers(const TableMutation& m, const RowChange& r) {
    const TableSchema& schema = *m.schema;
    const FiringEvent event = event_of(m);
    // Without a matching trigger the two reads of the stored row are saved.
    if (!has_row_triggers(catalog_, schema.name, catalog::TriggerTiming::Before, event)) return {};
    const std::optional<Bytes> before = ORV_TRY(stored_bytes(txn_, schema, r.key));
    const Row old_seen = r.old_row;
    const std::optional<Row> new_seen = r.new_row;
    ORV_CHECK(fire_row_triggers(txn_, catalog_, schema.name, catalog::TriggerTiming::Before, event, &old_seen,
                                new_seen ? &*new_seen : nullptr, schema.columns));
    const std::optional<Bytes> after = ORV_TRY(stored_bytes(txn_, schema, r.key));
    // A row missing before or after the triggers counts as touched, as does any difference in its
    // stored bytes, even in a column the statement does not set.
    if (!before || !after || *before != *after) {
      return std::unexpected(SqlError::Unsupported{"a BEFORE trigger cannot modify or delete the row being processed"});
    }
    return {};
  }

  Result<void, SqlError> check_new_row(const TableMutation& m, const RowChange& r) {
    const TableSchema& schema = *m.schema;
    const Row& row = *r.new_row;
    ORV_CHECK(check_not_null(schema, row));
    ORV_CHECK(check_constraints(schema, row, {}));
    // A changed primary key makes each foreign key of the row due for a check, also one whose own
    // columns kept their values.
    bool key_changed = false;
    for (std::size_t p : schema.primary_key_positions()) key_changed |= !values_identical(r.old_row[p], row[p]);
    for (const ForeignKeyDef& fk : schema.foreign_keys) {
      bool check = key_changed;
      for (std::uint16_t c : fk.columns) {
        // A column named in the SET list is checked even if its value came out the same, so SET
        // ref = ref looks for the parent again.
        check = check || !values_identical(r.old_row[c], row[c]) || named_in(m.updated_columns, schema.columns[c].name);
      }
      if (check) ORV_CHECK(check_row_foreign_keys(txn_, catalog_, schema, fk, row, probe_));
    }
    return {};
  }

  // RESTRICT fails before the parent row is written. A row that references
  // itself does not hold its own DELETE back.
  Result<void, SqlError> restrict_precheck(const TableMutation& m, const RowChange& r) {
    const TableSchema& schema = *m.schema;
    for (const catalog::ChildForeignKey& entry : catalog_.child_foreign_keys(schema.name)) {
      const FkAction action = r.new_row ? entry.fk().on_update : entry.fk().on_delete;
      if (action != FkAction::Restrict) continue;
      const ChildKey key = ORV_TRY(resolve_child_key(schema, entry));
      if (!ORV_TRY(key.action_needed(r.old_row, r.new_row))) continue;
      const ChildSearch search = ORV_TRY(search_children(txn_, key, r.old_row));
      for (const ReferencingEntry& found : search.entries) {
        // Only a DELETE skips the row's own reference. On an UPDATE it counts: a row with id 1 and
        // parent_id 1 cannot move to id 2 under RESTRICT.
        if (!r.new_row && entry.child->name == schema.name && found.child_key == r.key) continue;
        return std::unexpected(restrict_error(schema, *entry.child));
      }
    }
    return {};
  }

  Result<void, SqlError> write_delete(const TableSchema& schema, const RowChange& r) {
    // The index entries are derived from `old_row`, so it must equal the stored row; the recheck
    // in `next_row` is what keeps that true after cascades.
    const Row keys = key_values(schema, r.old_row);
    for (const IndexSchema& index : schema.indexes) {
      ORV_CHECK(remove_index_entry(txn_, schema, index, r.old_row, keys));
    }
    auto removed = txn_.table_delete(schema.name, r.key);
    if (!removed) return std::unexpected(storage(std::move(removed).error()));
    note_row_deleted(catalog_, schema, r.key);
    return {};
  }

  // Key and value are encoded and measured before any tree is touched, so an oversized row fails
  // with nothing of it written. Then the old index entries go, the row is stored, and the new
  // entries come last.
  Result<void, SqlError> write_update(const TableSchema& schema, const RowChange& r) {
    const Row& row = *r.new_row;
    const Row old_keys = key_values(schema, r.old_row);
    const Row new_keys = key_values(schema, row);
    const KeyBuffer key = ORV_TRY(encode_key_values(new_keys));
    if (key.size() > WriteTxn::kMaxKey) return std::unexpected(SqlError::KeyTooLarge{key.size(), WriteTxn::kMaxKey});
    ORV_CHECK(encode_table_row(schema, row, value_));
    if (value_.size() > WriteTxn::kMaxValue) {
      return std::unexpected(SqlError::RowTooLarge{value_.size(), WriteTxn::kMaxValue});
    }
    const bool key_changed = key != r.key;
    // Only the indexes whose entry moves are touched; a changed primary key
    // moves every entry (each names its row by key).
    changed_.assign(schema.indexes.size(), false);
    for (std::size_t i = 0; i < schema.indexes.size(); ++i) {
      const IndexSchema& index = schema.indexes[i];
      // Nothing to maintain per row: `prepare_table_mutation` dropped the segment table when the
      // mutation began.
      if (index.kind.tag == IndexKind::Tag::Ann) continue;
      if (index.kind.tag != IndexKind::Tag::BTree) {
        // An inverted index: every old entry goes, every new one comes, when
        // the row's key, its indexed value or (for a partial index) anything
        // the predicate reads may have changed.
        if (!key_changed && !index.predicate_expr && inverted_value_unchanged(index, r.old_row, row)) continue;
        changed_[i] = true;
        ORV_CHECK(remove_index_entry(txn_, schema, index, r.old_row, old_keys));
        continue;
      }
      // A row may have no entry in an index. With the key unchanged and both sides empty there is
      // nothing to do; with only `before` empty there is nothing to remove, but the index is still
      // marked for the insert below.
      const auto before = ORV_TRY(index_entry_key(schema, index, r.old_row, old_keys));
      const auto after = ORV_TRY(index_entry_key(schema, index, row, new_keys));
      if (!key_changed && before == after) continue;
      changed_[i] = true;
      if (!before) continue;
      auto removed = txn_.table_delete(catalog::index_tree_name(schema.name, index.name), *before);
      if (!removed) return std::unexpected(storage(std::move(removed).error()));
    }
    if (key_changed) {
      // The row leaves its old key before it is written under the new one. The clash test below
      // sees the table as it stands now: moving 1 to 2 fails while row 2 is stored, even if row 2
      // is itself waiting to move.
      auto removed = txn_.table_delete(schema.name, r.key);
      if (!removed) return std::unexpected(storage(std::move(removed).error()));
      // The key may not take over another row.
      if (!ORV_TRY(write_table_row(txn_, schema.name, key, value_))) return std::unexpected(SqlError::DuplicateKey{});
    } else {
      auto stored = txn_.table_insert(schema.name, key, value_);
      if (!stored) return std::unexpected(storage(std::move(stored).error()));
    }
    // By now the old entry is gone from each marked index, so an insert cannot run into what this
    // same row left there.
    for (std::size_t i = 0; i < schema.indexes.size(); ++i) {
      if (changed_[i]) ORV_CHECK(add_index_entry(txn_, schema, schema.indexes[i], row, new_keys));
    }
    return {};
  }

  // Finishes a row once the actions on its children are done. The final row is what the table
  // holds now, which may differ from what was written; if it is no longer found under its key, the
  // written one is used.
  Result<void, SqlError> after_row(std::unique_ptr<TableMutation> m, const RowChange& r) {
    // Without RETURNING, triggers or transition rows nobody reads the pair, and the second read of
    // the row is saved.
    if (m->collect_rows || m->has_row_event_triggers || m->has_transition_triggers) {
      std::optional<Row> final_row = r.new_row;
      if (m->has_child_tables && final_row) {
        // A cascade on the table itself may have changed the row again.
        const KeyBuffer key = ORV_TRY(encode_key_values(key_values(*m->schema, *final_row)));
        if (std::optional<Row> stored = ORV_TRY(read_row(txn_, *m->schema, key))) final_row = std::move(stored);
      }
      if (m->has_transition_triggers) {
        const auto at = static_cast<std::size_t>(m->rows_written - 1);
        // Overwrites what was collected at the start, since the row may have been reloaded and
        // computed again in between.
        if (at < m->old_transition_rows.size()) m->old_transition_rows[at] = r.old_row;
        if (final_row && at < m->new_transition_rows.size()) m->new_transition_rows[at] = *final_row;
      }
      if (m->has_row_event_triggers) {
        const FiringEvent event = event_of(*m);
        if (has_row_triggers(catalog_, m->schema->name, catalog::TriggerTiming::After, event)) {
          const Row old_seen = r.old_row;
          ORV_CHECK(fire_row_triggers(txn_, catalog_, m->schema->name, catalog::TriggerTiming::After, event,
                                      &old_seen, final_row ? &*final_row : nullptr, m->schema->columns));
        }
      }
      // Last use of `final_row`, which is moved away here, so it has to follow the trigger call
      // that points to it.
      if (m->collect_rows) m->returned_rows.push_back(ReturningRow{r.old_row, std::move(final_row)});
    }
    stack_.push_back(Step::next(std::move(m)));
    return {};
  }

  Result<void, SqlError> child_actions(Step step) {
    // The list is fetched anew at each step, so `position` relies on it keeping its order for the
    // whole statement.
    const std::vector<catalog::ChildForeignKey> children = catalog_.child_foreign_keys(step.parent->name);
    if (step.position >= children.size()) return {};
    const catalog::ChildForeignKey& entry = children[step.position];
    const RowChange& r = *step.r;
    // Each path that succeeds has to push this step, or the remaining foreign keys of the parent
    // row would be skipped.
    Step following = Step::children(step.parent, step.r, step.position + 1);
    const ChildKey key = ORV_TRY(resolve_child_key(*step.parent, entry));
    if (!ORV_TRY(key.action_needed(r.old_row, r.new_row))) {
      stack_.push_back(std::move(following));
      return {};
    }
    ChildSearch search = ORV_TRY(search_children(txn_, key, r.old_row));
    if (search.entries.empty()) {
      stack_.push_back(std::move(following));
      return {};
    }
    const ForeignKeyDef& fk = entry.fk();
    const TableSchema& child = *entry.child;
    const FkAction action = r.new_row ? fk.on_update : fk.on_delete;
    switch (action) {
      case FkAction::NoAction:
        // Children exist now, but later steps of the statement may still remove or repoint them,
        // so this is no error yet. The search keys are kept for the caller's check.
        deferred_.push_back(DeferredFkCheck{&child, entry.fk_index, key.referenced.markers, std::move(search.prefix),
                                            std::move(search.expected)});
        stack_.push_back(std::move(following));
        return {};
      // The check before the write has already refused the children it found; this refuses any
      // that are still found after it.
      case FkAction::Restrict: return std::unexpected(restrict_error(*step.parent, child));
      case FkAction::Cascade:
      case FkAction::SetNull:
      case FkAction::SetDefault: break;
    }
    // Only a cascaded DELETE deletes children. A cascaded key change, SET NULL and SET DEFAULT all
    // become updates of the child rows, also when the parent row was deleted.
    const bool is_delete = action == FkAction::Cascade && !r.new_row;
    // The single index is necessarily the backing one, so the entries that the search returned are
    // all the index work there is. Further indexes, grandchildren or delete triggers need the
    // loaded rows and take the general path below.
    if (is_delete && child.indexes.size() == 1 && catalog_.child_foreign_keys(child.name).empty() &&
        !has_event_triggers(catalog_, child.name, catalog::TriggerEvent::Kind::Delete)) {
      // The child rows have no consequences of their own: their index
      // entries and rows go without loading them.
      ORV_CHECK(delete_children_directly(child, *key.backing, search.entries));
      stack_.push_back(std::move(following));
      return {};
    }
    UpdateTargets rows = ORV_TRY(load_child_rows(txn_, child, search.entries));
    std::vector<ResolvedAssignment> assignments;
    std::vector<std::string> names;
    if (!is_delete) {
      for (std::size_t j = 0; j < fk.columns.size(); ++j) {
        const TableColumn& column = child.columns[fk.columns[j]];
        ResolvedAssignment a;
        a.position = column.position;
        if (action == FkAction::Cascade) {
          // Foreign key columns and referenced columns pair up by position: for (a, b) referring
          // to (x, y), a change of y from 5 to 7 sets b to 7 and writes the unchanged x into a.
          a.literal = (*r.new_row)[key.referenced.positions[j]];
        } else if (action == FkAction::SetDefault && column.default_expr != nullptr) {
          a.expr = column.default_expr.get();
        } else {
          // SET NULL, and also SET DEFAULT for a column that has no default.
          a.literal = Value();
        }
        assignments.push_back(std::move(a));
        names.push_back(column.name);
      }
    }
    // The first `false` turns off RETURNING rows and the second marks this as a nested table, so
    // nothing of it reaches the statement's outcome.
    auto mutation = ORV_TRY(prepare_table_mutation(txn_, catalog_, child, is_delete, std::move(assignments),
                                                   std::move(names), false, std::move(rows), false));
    // Pushed below the child mutation, so the next foreign key is searched only after this cascade
    // has run out and sees the rows as it left them.
    stack_.push_back(std::move(following));
    stack_.push_back(Step::next(std::move(mutation)));
    return {};
  }

  // A child table whose only index is the backing one and whose every
  // entry was found is emptied in one step; otherwise each found index entry
  // goes, then its row.
  Result<void, SqlError> delete_children_directly(const TableSchema& child, const IndexSchema& backing,
                                                  const std::vector<ReferencingEntry>& entries) {
    catalog_.note_table_delete(child.name);
    const std::string index_tree = catalog::index_tree_name(child.name, backing.name);
    // The whole-table shortcut is tried only for several entries in a non-unique index; otherwise
    // the loop below does the work. For 3 entries found, 3 rows and 3 index entries clear both
    // trees, while a fourth row sends it to the loop.
    if (!backing.unique && entries.size() > 1) {
      auto rows = txn_.table_info(child.name);
      if (!rows) return std::unexpected(storage(std::move(rows).error()));
      auto index_entries = txn_.table_info(index_tree);
      if (!index_entries) return std::unexpected(storage(std::move(index_entries).error()));
      // Both counts include tombstones, so equal counts mean every entry of
      // both trees is one that the search found live.
      if (*rows == entries.size() && *index_entries == entries.size()) {
        catalog_.note_table_write(child.name);  // emptied: no keys to record
        if (auto cleared = txn_.clear_table(index_tree); !cleared) return std::unexpected(storage(std::move(cleared).error()));
        if (auto cleared = txn_.clear_table(child.name); !cleared) return std::unexpected(storage(std::move(cleared).error()));
        return {};
      }
    }
    for (const ReferencingEntry& entry : entries) {
      if (cancel_requested(txn_.cancel_token)) return std::unexpected(cancelled_error());
      // `entry_key` names the entry in the index tree and `child_key` the row in the table; they
      // belong to different trees and must not be swapped.
      if (auto removed = txn_.table_delete(index_tree, entry.entry_key); !removed) {
        return std::unexpected(storage(std::move(removed).error()));
      }
      if (auto removed = txn_.table_delete(child.name, entry.child_key); !removed) {
        return std::unexpected(storage(std::move(removed).error()));
      }
      note_row_deleted(catalog_, child, entry.child_key);
    }
    return {};
  }

  WriteTxn& txn_;
  catalog::Catalog& catalog_;
  std::vector<DeferredFkCheck>& deferred_;
  std::vector<Step> stack_;
  std::optional<MutationOutcome> outcome_;
  // Buffers reused from row to row to save allocations. `value_` and `changed_` are filled afresh
  // by each `write_update`, so nothing may be read from them across calls.
  KeyBuffer probe_;
  Bytes value_;
  std::vector<bool> changed_;
};

}  // namespace

bool values_identical(const Value& a, const Value& b) {
  if (a.tag() != b.tag()) return false;
  if (a.is_null()) return true;
  if (a.is(TypeTag::Real)) return std::bit_cast<std::uint64_t>(a.as_real()) == std::bit_cast<std::uint64_t>(b.as_real());
  return value_equals(a, b);
}

// The result points into `assignments` for its expressions, so that list must outlive each use of
// it, including the recomputation of a row in the middle of the statement.
Result<std::vector<ResolvedAssignment>, SqlError> resolve_assignments(
    const TableSchema& schema, std::span<const std::pair<std::string, Expr>> assignments) {
  std::vector<ResolvedAssignment> out;
  out.reserve(assignments.size());
  for (const auto& [name, expr] : assignments) {
    const TableColumn* found = find_column(schema, name);
    if (found == nullptr) return std::unexpected(SqlError::ColumnNotFound{name});
    if (found->generated_kind) return std::unexpected(SqlError::CannotUpdateGeneratedColumn{name});
    out.push_back(ResolvedAssignment{found->position, &expr, std::nullopt});
  }
  return out;
}

// Each assigned expression reads `old_row`, never the row being built, so SET a = b, b = a turns
// (1, 2) into (2, 1). If a column is assigned twice, the later assignment is stored over the
// earlier one.
Result<Row, SqlError> apply_assignments(const TableSchema& schema, std::span<const ResolvedAssignment> assignments,
                                        const Row& old_row, std::span<const Value> excluded) {
  Row row = old_row;
  for (const ResolvedAssignment& a : assignments) {
    Value v;
    if (a.literal) {
      v = *a.literal;
    } else {
      v = ORV_TRY(eval_over_row(*a.expr, schema, old_row, excluded));
    }
    ORV_CHECK(store_converted(schema, a.position, std::move(v), row));
  }
  // Generated columns follow once all assignments are in, and read the new row. They are computed
  // in column order, so one can use the fresh value of another that stands before it.
  for (const TableColumn& c : schema.columns) {
    if (!c.generated_kind || c.generated_expr == nullptr) continue;
    Value v = ORV_TRY(eval_over_row(*c.generated_expr, schema, row));
    ORV_CHECK(store_converted(schema, c.position, std::move(v), row));
  }
  return row;
}

// Computes the new row of every target before the first one is written, so an expression that
// fails here leaves the rows of this table as they were. The mutation keeps a pointer to `schema`,
// which must outlive it.
Result<std::unique_ptr<TableMutation>, SqlError> prepare_table_mutation(
    WriteTxn& txn, catalog::Catalog& catalog, const TableSchema& schema, bool is_delete,
    std::vector<ResolvedAssignment> assignments, std::vector<std::string> updated_columns, bool collect_rows,
    UpdateTargets targets, bool is_statement_table, RowMaker make_row) {
  if (cancel_requested(txn.cancel_token)) return std::unexpected(cancelled_error());
  if (is_delete) {
    catalog.note_table_delete(schema.name);
  } else {
    catalog.note_table_write(schema.name);
  }
  for (const IndexSchema& index : schema.indexes) {
    if (index.kind.tag == IndexKind::Tag::Ann) {
      // The call takes only the table name, so one is enough however many such indexes there are.
      ORV_CHECK(drop_ann_segment_table(txn, schema.name));
      break;
    }
  }
  auto m = std::make_unique<TableMutation>();
  m->schema = &schema;
  m->is_delete = is_delete;
  m->assignments = std::move(assignments);
  m->make_row = std::move(make_row);
  m->updated_columns = std::move(updated_columns);
  m->has_child_tables = !catalog.child_foreign_keys(schema.name).empty();
  const auto kind = is_delete ? catalog::TriggerEvent::Kind::Delete : catalog::TriggerEvent::Kind::Update;
  m->has_row_event_triggers = has_event_triggers(catalog, schema.name, kind);
  m->has_transition_triggers = has_statement_triggers(catalog, schema.name, kind);
  // Stored rows can shift under the statement through child tables, through triggers, or because
  // this table has foreign keys of its own and may be reached by a cascade. Without any of these
  // the loaded rows are used as they are.
  m->recheck_rows = m->has_child_tables || m->has_row_event_triggers || !schema.foreign_keys.empty();
  m->collect_rows = collect_rows;
  m->is_statement_table = is_statement_table;
  m->pending.reserve(targets.size());
  for (TargetRow& target : targets) {
    if (cancel_requested(txn.cancel_token)) return std::unexpected(cancelled_error());
    std::optional<Row> new_row;
    if (!is_delete) {
      if (m->make_row) {
        // `false` marks the first computation, from the row as it was loaded.
        new_row = ORV_TRY(m->make_row(target.row, false));
      } else {
        new_row = ORV_TRY(apply_assignments(schema, m->assignments, target.row));
      }
    }
    if (m->has_transition_triggers) {
      // Copied before the next step moves the row and its new version into `pending`.
      m->old_transition_rows.push_back(target.row);
      if (new_row) m->new_transition_rows.push_back(*new_row);
    }
    m->pending.push_back(RowChange{std::move(target.key), std::move(target.row), std::move(new_row)});
  }
  if (m->has_transition_triggers) {
    // The BEFORE statement triggers see the rows the statement is about to change.
    ORV_CHECK(fire_statement_triggers(txn, catalog, schema.name, catalog::TriggerTiming::Before,
                                      FiringEvent{kind, m->updated_columns}, schema.columns,
                                      m->old_transition_rows, m->new_transition_rows));
  }
  return m;
}

// Returns the rows and count of the statement's own table. Entries added to `deferred` are not
// checked here; that is left to the caller.
Result<MutationOutcome, SqlError> apply_row_mutation(WriteTxn& txn, catalog::Catalog& catalog,
                                                     std::unique_ptr<TableMutation> mutation,
                                                     std::vector<DeferredFkCheck>& deferred) {
  Mutator mutator(txn, catalog, deferred);
  return mutator.run(std::move(mutation));
}

}  // namespace orvanta::sql::write
