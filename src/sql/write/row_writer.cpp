#include "sql/write/row_writer.h"

#include "buffer/btree.h"
#include "txn/write_txn.h"

namespace orvanta::sql::write {

Result<bool, SqlError> write_table_row(WriteTxn& txn, std::string_view table,
                                       std::span<const std::uint8_t> key,
                                       std::span<const std::uint8_t> value) {
  // insert_if_absent checks the status, the token and both size limits before
  // it opens the table, stages an overflow value, inserts only over an absent
  // key or a tombstone, frees the staged chain of a refused value, and marks
  // the transaction when a change fails midway.
  auto existing = txn.insert_if_absent(table, key, value);
  if (!existing) return std::unexpected(SqlError(std::move(existing).error()));
  return !existing->has_value();
}

namespace {

SqlError status_error(const WriteTxn& txn) {
  switch (txn.status()) {
    case WriteTxn::kInterrupted: return SqlError(StorageError::Interrupted{});
    case WriteTxn::kIdsExhausted: return SqlError(StorageError::TxnIdExhausted{});
    default: return SqlError(StorageError::TransactionFailed{});
  }
}

// Whether `key` holds a live entry; a read only, so its failures leave the
// transaction's status as it was.
Result<bool, SqlError> live_entry(WriteTxn& txn, std::string_view table, std::span<const std::uint8_t> key) {
  const TableState* state = txn.table_state(table);
  if (state == nullptr) return false;
  auto leaf = btree::descend(txn.context(), state->root, key);
  if (!leaf) return std::unexpected(SqlError(std::move(leaf).error()));
  auto found = btree::lookup(txn.context(), *leaf, key, nullptr);
  if (!found) return std::unexpected(SqlError(std::move(found).error()));
  return found->found && found->value_type != ValueType::Tombstone;
}

}  // namespace

Result<std::uint64_t, SqlError> update_table_row(WriteTxn& txn, std::string_view table,
                                                 const StoredEntries& entries) {
  if (entries.empty()) return 0;
  if (txn.status() != WriteTxn::kUsable) return std::unexpected(status_error(txn));
  if (cancel_requested(txn.cancel_token)) return std::unexpected(cancelled_error());
  if (auto opened = txn.open_table(table); !opened) return std::unexpected(SqlError(std::move(opened).error()));
  for (const StoredEntry& e : entries) {
    if (cancel_requested(txn.cancel_token)) return std::unexpected(cancelled_error());
    if (auto limits = WriteTxn::check_limits(e.key, e.value); !limits) {
      return std::unexpected(SqlError(std::move(limits).error()));
    }
    if (!ORV_TRY(live_entry(txn, table, e.key))) continue;
    auto written = txn.table_insert(table, e.key, e.value);
    if (!written) return std::unexpected(SqlError(std::move(written).error()));
  }
  return entries.size();
}

}  // namespace orvanta::sql::write
