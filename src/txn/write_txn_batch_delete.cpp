// WriteTxn: deletion of a sorted batch of keys from a named table.
#include "txn/write_txn.h"

namespace orvanta {

Result<std::uint64_t, StorageError> WriteTxn::table_delete_sorted(std::string_view table,
                                                                  std::span<const Bytes> keys) {
  ORV_CHECK(prologue());
  if (!table_side_cache.empty()) table_side_cache.erase(std::string(table));
  ORV_CHECK(open_table(table));
  TableState& state = opened_state(table);
  std::vector<PageId> overflow;
  auto deleted = btree::erase_sorted_batch(ctx_, state, keys, cancel_token, overflow);
  if (!deleted) return std::unexpected(poison(std::move(deleted).error()));
  for (PageId head : overflow) ORV_CHECK(free_overflow(head));
  change_count_ += *deleted;
  if (cancel_requested(cancel_token)) return std::unexpected(poison(StorageError::Interrupted{}));
  auto spilled = spill_if_over();
  if (!spilled) return std::unexpected(poison(std::move(spilled.error())));
  return *deleted;
}

Result<btree::PickedErase, StorageError> WriteTxn::table_delete_picked(std::string_view table,
                                                                       btree::LeafPicker& picker) {
  ORV_CHECK(prologue());
  if (!table_side_cache.empty()) table_side_cache.erase(std::string(table));
  ORV_CHECK(open_table(table));
  TableState& state = opened_state(table);
  std::vector<PageId> overflow;
  btree::PickedErase picked;
  const std::uint64_t entries_before = state.entry_count;
  auto walked = btree::erase_picked(ctx_, state, picker, cancel_token, overflow, picked);
  // A walk that failed or was cancelled before its first deletion changed
  // no page: the transaction stays usable.
  const bool changed = state.entry_count != entries_before;
  if (!walked) return std::unexpected(changed ? poison(std::move(walked).error()) : std::move(walked).error());
  if (!changed) {
    if (cancel_requested(cancel_token)) return std::unexpected(StorageError::Interrupted{});
    return picked;
  }
  for (PageId head : overflow) ORV_CHECK(free_overflow(head));
  // A stop after some cells went leaves a change the caller fails on: it is
  // counted, so the statement's failure marks the transaction.
  change_count_ += picked.deleted;
  if (cancel_requested(cancel_token)) return std::unexpected(poison(StorageError::Interrupted{}));
  auto spilled = spill_if_over();
  if (!spilled) return std::unexpected(poison(std::move(spilled.error())));
  return picked;
}

}  // namespace orvanta
