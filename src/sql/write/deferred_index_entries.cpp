/*
 * Collects the BTree index entries of a bulk insert and stores them in batches, while other
 * indexes are written row by row. The constructor makes one slot per schema index, null where
 * nothing is deferred. add_row appends to each slot's held entries, and after_append moves them
 * into a run when enough have gathered. finish must follow the last add_row, or entries still held
 * never reach their index.
 */
#include "sql/write/deferred_index_entries.h"

#include <atomic>
#include <string>

#include "sql/catalog/index_build.h"
#include "sql/catalog/index_build_runs.h"
#include "sql/catalog/key_twins.h"
#include "sql/rows/key_encoding.h"
#include "sql/rows/packed_entries.h"
#include "sql/write/index_entries.h"
#include "txn/write_txn.h"

namespace orvanta::sql::write {

namespace {

// Relaxed order is enough because the flag publishes no other data.
std::atomic<bool> defer_entries{true};

bool deferrable_index(const IndexSchema& index) { return index.kind.tag == IndexKind::Tag::BTree; }

}  // namespace

bool defer_index_entries() noexcept { return defer_entries.load(std::memory_order_relaxed); }

bool set_defer_index_entries(bool defer) noexcept { return defer_entries.exchange(defer, std::memory_order_relaxed); }

// One deferred index: the entries held since the last run or stream step,
// the runs, and the insert that stores an entry in the index tree.
struct DeferredIndexEntries::Pending {
  struct Put {
    WriteTxn& txn;
    const IndexSchema& index;
    std::string tree;

    Result<void, SqlError> operator()(std::span<const std::uint8_t> key, std::span<const std::uint8_t> value) {
      if (cancel_requested(txn.cancel_token)) return std::unexpected(cancelled_error());
      auto inserted = txn.table_insert(tree, key, value);
      if (!inserted) return std::unexpected(SqlError(std::move(inserted).error()));
      // An existing key: a violation, or a case only the row-by-row road
      // tells apart; either way the caller redoes the statement.
      if (!*inserted || (index.unique && ORV_TRY(catalog::find_key_twin(txn, tree, key, index.columns.size())))) {
        return std::unexpected(SqlError(SqlError::UniqueViolation{index.name}));
      }
      return {};
    }
  };

  Pending(WriteTxn& txn, const TableSchema& schema, const IndexSchema& index)
      : put{txn, index, catalog::index_tree_name(schema.name, index.name)} {
    runs.stream_into(put);
  }

  // After an entry was appended: a full budget becomes a run, and while keys
  // ascend a step's worth goes into the index.
  Result<void, SqlError> after_append(WriteTxn& txn) {
    // A full buffer is written whatever its order; below the budget, a step is written only while
    // the runs still check for ascending keys and step_continues agrees.
    const std::size_t budget = catalog::index_build_buffer_budget();
    bool write = held.held_bytes() >= budget;
    if (!write && runs.checks_steps() && held.size() >= catalog::SortedRuns::stream_step(budget)) {
      write = runs.step_continues(held);
    }
    if (!write) return {};
    ORV_CHECK(runs.write_run(txn, held));
    // Comes after the run is written, as that is what makes the transaction grow.
    if (auto spilled = txn.spill_if_over(); !spilled) return std::unexpected(SqlError(std::move(spilled).error()));
    return {};
  }

  Result<void, SqlError> finish(WriteTxn& txn) {
    // When the stream completes, nothing is left to do; otherwise the runs and the entries still
    // held are merged through `put`.
    if (runs.checks_steps() && ORV_TRY(runs.finish_stream(held))) return {};
    return runs.merge(txn, held, put);
  }

  Put put;
  PackedEntries held;
  catalog::SortedRuns runs;
};

DeferredIndexEntries::DeferredIndexEntries(WriteTxn& txn, const TableSchema& schema) : txn_(txn), schema_(schema) {
  for (const IndexSchema& index : schema.indexes) {
    // Slots line up with schema.indexes, which add_row relies on, and the unique_ptr keeps each
    // `put` at a fixed address as the vector grows.
    pending_.push_back(deferrable_index(index) ? std::make_unique<Pending>(txn, schema, index) : nullptr);
  }
}

DeferredIndexEntries::~DeferredIndexEntries() = default;

bool DeferredIndexEntries::applies(const TableSchema& schema) {
  if (!defer_index_entries()) return false;
  for (const IndexSchema& index : schema.indexes) {
    if (deferrable_index(index)) return true;
  }
  return false;
}

Result<void, SqlError> DeferredIndexEntries::add_row(std::span<const Value> row, std::span<const Value> keys) {
  // Reused across rows and calls to avoid an allocation per entry.
  thread_local KeyBuffer key;
  thread_local KeyBuffer value;
  for (std::size_t i = 0; i < pending_.size(); ++i) {
    const IndexSchema& index = schema_.indexes[i];
    Pending* pending = pending_[i].get();
    if (pending == nullptr) {
      ORV_CHECK(add_index_entry(txn_, schema_, index, row, keys));
      continue;
    }
    if (cancel_requested(txn_.cancel_token)) return std::unexpected(cancelled_error());
    // False means this row has no entry in the index.
    if (!ORV_TRY(ordered_index_entry(schema_, index, row, keys, key, value))) continue;
    pending->held.append(key, value);
    ORV_CHECK(pending->after_append(txn_));
  }
  return {};
}

Result<void, SqlError> DeferredIndexEntries::finish() {
  for (std::unique_ptr<Pending>& pending : pending_) {
    if (pending == nullptr) continue;
    ORV_CHECK(pending->finish(txn_));
    // Releases this index's buffers before the next one is finished.
    pending.reset();
  }
  return {};
}

}  // namespace orvanta::sql::write
