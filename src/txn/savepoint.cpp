/*
 * Takes, restores and swaps the state of a write transaction. A savepoint copies the tree states
 * and notes how long the append-style lists are; a rollback cuts those lists back and moves the
 * copies in, which uses the savepoint up.
 */
#include "txn/savepoint.h"

#include <utility>

#include "txn/txn_manager.h"

namespace orvanta {

Result<Savepoint, StorageError> WriteTxn::savepoint() {
  // Taken before anything else, so that running out of ids leaves the transaction as it was.
  const std::optional<std::uint64_t> fresh = manager_.take_txn_id();
  if (!fresh) return std::unexpected(StorageError::TxnIdExhausted{});
  Savepoint sp;
  sp.default_tree = default_tree_;
  sp.named_table_tree = named_table_tree_;
  sp.table_states = table_states_;
  sp.opened_roots = opened_roots_;
  sp.ready = ctx_.allocator.ready;
  sp.freed_len = ctx_.freed_pages.size();
  sp.allocated_len = ctx_.allocated_pages.size();
  sp.high_water_mark = ctx_.allocator.high_water_mark;
  sp.pending_fk_len = pending_fk_checks.size();
  sp.change_count = change_count_;
  sp.named_tables_changed = named_tables_changed_;
  sp.status = status_;
  ctx_.txn_id = *fresh;
  return sp;
}

Result<void, StorageError> WriteTxn::rollback_to_savepoint(Savepoint sp) {
  const std::optional<std::uint64_t> fresh = manager_.take_txn_id();
  if (!fresh) {
    // Nothing is rolled back here. A status other than kUsable is kept, so an earlier reason is
    // not overwritten.
    if (status_ == kUsable) status_ = kIdsExhausted;
    return std::unexpected(StorageError::TxnIdExhausted{});
  }
  // Must run before allocated_pages is cut, since its tail names the pages to drop: with a saved
  // length of 3 and 5 entries, those at 3 and 4 go.
  for (std::size_t i = sp.allocated_len; i < ctx_.allocated_pages.size(); ++i) {
    ctx_.pages.remove(ctx_.allocated_pages[i]);
    ctx_.spilled.erase(ctx_.allocated_pages[i]);
  }
  default_tree_ = std::move(sp.default_tree);
  ctx_.allocator.high_water_mark = sp.high_water_mark;
  ctx_.allocator.ready = std::move(sp.ready);
  if (ctx_.freed_pages.size() > sp.freed_len) ctx_.freed_pages.resize(sp.freed_len);
  if (ctx_.allocated_pages.size() > sp.allocated_len) ctx_.allocated_pages.resize(sp.allocated_len);
  forget_last_state();
  table_states_ = std::move(sp.table_states);
  named_table_tree_ = std::move(sp.named_table_tree);
  named_tables_changed_ = sp.named_tables_changed;
  opened_roots_ = std::move(sp.opened_roots);
  status_ = sp.status;
  change_count_ = sp.change_count;
  if (pending_fk_checks.size() > sp.pending_fk_len) pending_fk_checks.resize(sp.pending_fk_len);
  // The savepoint holds no copy of these two, so they are emptied and not restored.
  table_side_cache.clear();
  absent_tables_.clear();
  ctx_.txn_id = *fresh;
  return {};
}

// Swaps, so a second call with the same savepoint brings the first tree states back. The
// allocator, page lists, counters, status and transaction id stay as they are.
void WriteTxn::exchange_tree_states(Savepoint& sp) noexcept {
  std::swap(default_tree_, sp.default_tree);
  std::swap(named_table_tree_, sp.named_table_tree);
  forget_last_state();
  std::swap(table_states_, sp.table_states);
  std::swap(opened_roots_, sp.opened_roots);
  absent_tables_.clear();
}

}  // namespace orvanta
