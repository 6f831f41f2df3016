// The write transaction's side of EntrySource, over the catalog layer's
// write-transaction tree walk.
#include "common/cancel_token.h"
#include "common/internal_error.h"
#include "common/storage_error.h"
#include "sql/catalog/named_tree_scan.h"
#include "sql/plan/entry_source.h"
#include "txn/write_txn.h"

namespace orvanta::sql::plan {

Result<void, SqlError> WriteSource::walk(std::string_view tree, EntryBytes start, EntryStep& step) {
  return catalog::scan_named_table_write(
      txn_, tree, start, [&](EntryBytes k, EntryBytes v) { return step.entry(k, v); });
}

Result<void, SqlError> WriteSource::walk_back(std::string_view tree, EntryBytes below, EntryStep& step) {
  return catalog::scan_named_table_write_back(
      txn_, tree, below, [&](EntryBytes k, EntryBytes v) { return step.entry(k, v); });
}

Result<std::optional<SecretBuffer>, SqlError> WriteSource::get(std::string_view tree,
                                                               EntryBytes key) {
  auto r = txn_.table_get(tree, key);
  if (!r) return std::unexpected(SqlError(std::move(r.error())));
  return std::move(*r);
}

// The memo is handed to table_find by each get_with while it is on. Turning it on again replaces
// it with a fresh one, and turning it off drops what it held.
void WriteSource::keep_leaf(bool on) {
  if (on) {
    memo_.emplace();
  } else {
    memo_.reset();
  }
}

// Looks one key up and passes its entry to the step, without the owned buffer that get returns for
// an inline value. False means that no entry was delivered; the step's own answer about going on
// has no use for a single key.
Result<bool, SqlError> WriteSource::get_with(std::string_view tree, EntryBytes key, EntryStep& step) {
  auto found = memo_ ? txn_.table_find(tree, key, *memo_) : txn_.table_find(tree, key);
  if (!found) return std::unexpected(SqlError(std::move(found.error())));
  if (!*found) return false;
  switch ((*found)->value_type) {
    case ValueType::Inline: {
      // The bytes are charged to the read budget before the step sees them, so an exhausted budget
      // ends the lookup with nothing delivered.
      auto charged = charge_read_budget(txn_.read_budget, (*found)->value.size());
      if (!charged) return std::unexpected(SqlError(std::move(charged.error())));
      ORV_CHECK(step.entry(key, (*found)->value));
      return true;
    }
    case ValueType::Overflow: {
      // Read whole, as table_get reads it.
      auto value = txn_.materialize_value(FoundValue{ValueType::Overflow, SecretBuffer((*found)->value)});
      if (!value) return std::unexpected(SqlError(std::move(value.error())));
      if (!*value) return false;
      // The step gets a view into a local buffer that is freed on return, so it must copy whatever
      // it wants to keep.
      ORV_CHECK(step.entry(key, EntryBytes((*value)->data(), (*value)->size())));
      return true;
    }
    default: return false;
  }
}

Result<void, SqlError> EntrySource::walk_back(std::string_view, EntryBytes, EntryStep&) {
  unreachable("a backward walk over a source that does not step backward");
}

// The default for sources without a cheaper lookup: fetch the value through get, then show it to
// the step. The view lasts only for that call.
Result<bool, SqlError> EntrySource::get_with(std::string_view tree, EntryBytes key, EntryStep& step) {
  auto value = ORV_TRY(get(tree, key));
  if (!value) return false;
  ORV_CHECK(step.entry(key, EntryBytes(value->data(), value->size())));
  return true;
}

std::unique_ptr<LookedUpEntries> EntrySource::look_up(std::string_view,
                                                      std::span<const std::vector<std::uint8_t>>,
                                                      EntryPreparer*) {
  return nullptr;
}

// Counts the entries inside the run by walking from start, without looking at their values.
// Entries before the run are passed over and the first one after it ends the walk, which is right
// only because keys arrive in order.
Result<std::uint64_t, SqlError> EntrySource::count_run(std::string_view tree, EntryBytes start, const KeyRun& run) {
  std::uint64_t count = 0;
  std::size_t seen = 0;
  ORV_CHECK(walk_with(tree, start, [&](EntryBytes k, EntryBytes) -> Result<bool, SqlError> {
    // The stop flag is read at entries 0, 256, 512 and so on. The counter includes entries before
    // the run, so a long lead-in can be interrupted as well.
    if ((seen++ & 0xFF) == 0 && run.stopped()) return std::unexpected(SqlError(StorageError::Interrupted{}));
    switch (ORV_TRY(run.place(k))) {
      case KeyPlace::Before: return true;
      case KeyPlace::After: return false;
      case KeyPlace::Inside: break;
    }
    ++count;
    return true;
  }));
  return count;
}

Result<std::uint64_t, SqlError> WriteSource::entry_count(std::string_view tree) {
  auto r = txn_.table_info(tree);
  if (!r) return std::unexpected(SqlError(std::move(r.error())));
  return *r;
}

// Either sign is enough: the transaction may have recorded an interruption already, or the token
// may be set with no operation having noticed it yet.
bool WriteSource::interrupted() const {
  return txn_.status() == WriteTxn::kInterrupted || cancel_requested(txn_.cancel_token);
}

}  // namespace orvanta::sql::plan
