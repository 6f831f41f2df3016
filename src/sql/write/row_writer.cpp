#include "sql/write/row_writer.h"

#include "buffer/btree.h"
#include "buffer/write_context.h"
#include "buffer/write_cursor.h"
#include "page/leaf_node.h"
#include "page/overflow_page.h"
#include "page/page.h"
#include "sql/catalog/key_twins.h"
#include "sql/rows/key_encoding.h"
#include "txn/write_txn.h"

namespace orvanta::sql::write {

Result<bool, SqlError> write_table_row(WriteTxn& txn, std::string_view table,
                                       std::span<const std::uint8_t> key,
                                       std::span<const std::uint8_t> value) {
  // insert_if_absent checks the status, the token and both size limits before
  // it opens the table, stages an overflow value, inserts only over an absent
  // key or a tombstone, frees the staged chain of a refused value, and marks
  // the transaction when a change fails midway. A primary key equal to a
  // stored one under the dialect's equality (-0.0 and 0.0) is taken too.
  if (ORV_TRY(catalog::find_key_twin(txn, table, key, catalog::kAllItems))) return false;
  auto existing = txn.insert_if_absent(table, key, value);
  if (!existing) return std::unexpected(SqlError(std::move(existing).error()));
  return !existing->has_value();
}

namespace {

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

// The error of a write transaction that no longer accepts writes.
SqlError txn_status_error(const WriteTxn& txn) {
  switch (txn.status()) {
    case WriteTxn::kInterrupted: return SqlError(StorageError::Interrupted{});
    case WriteTxn::kIdsExhausted: return SqlError(StorageError::TxnIdExhausted{});
    default: return SqlError(StorageError::TransactionFailed{});
  }
}

}  // namespace

Result<void, SqlError> check_writable(const WriteTxn& txn) {
  if (txn.status() != WriteTxn::kUsable) return std::unexpected(txn_status_error(txn));
  if (cancel_requested(txn.cancel_token)) return std::unexpected(cancelled_error());
  return {};
}

Result<std::uint64_t, SqlError> update_table_row(WriteTxn& txn, std::string_view table,
                                                 const StoredEntries& entries) {
  if (entries.empty()) return 0;
  ORV_CHECK(check_writable(txn));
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

namespace {

// An inline value of unchanged length written over the old one in its leaf,
// which is first made the transaction's own (the branches above it follow).
// False when the leaf refuses it; `located` then names the leaf's copy.
Result<bool, SqlError> overwrite_in_leaf(WriteTxn& txn, TableState& state, LocatedPath& located,
                                         std::span<const std::uint8_t> value) {
  WriteContext& ctx = txn.context();
  if (ctx.resident(located.leaf).txn_id() != ctx.txn_id) {
    // A failure here may leave the tree half repointed: the transaction is
    // marked, as every failed tree change marks it.
    auto copy = btree::make_writable(ctx, located.leaf);
    if (!copy) {
      txn.mark_failed(copy.error().is<StorageError::Interrupted>());
      return std::unexpected(SqlError(std::move(copy).error()));
    }
    auto root = btree::repoint_path(ctx, located.path, *copy);
    if (!root) {
      txn.mark_failed(root.error().is<StorageError::Interrupted>());
      return std::unexpected(SqlError(std::move(root).error()));
    }
    path_cache::reset(state, *root);
    located.leaf = *copy;
  }
  return leaf_node::overwrite_value_at(ctx.resident_mut(located.leaf), *located.slot, ValueType::Inline, value);
}

// The reusable buffers of rewrite_table_row.
struct RewriteScratch {
  std::optional<LocatedPath> located;
  Bytes value;
  bool busy = false;
};

// Marks a scratch taken and wipes the row bytes it held when released.
class ScratchHold {
 public:
  explicit ScratchHold(RewriteScratch& scratch) : scratch_(scratch) { scratch_.busy = true; }
  ~ScratchHold() {
    secure_zero(scratch_.value.data(), scratch_.value.size());
    scratch_.value.clear();
    scratch_.busy = false;
  }
  ScratchHold(const ScratchHold&) = delete;
  ScratchHold& operator=(const ScratchHold&) = delete;

 private:
  RewriteScratch& scratch_;
};

}  // namespace

Result<bool, SqlError> rewrite_table_row(WriteTxn& txn, std::string_view table, std::span<const std::uint8_t> key,
                                         RowRewrite& rewrite) {
  const auto usable = [&txn]() -> Result<void, SqlError> {
    if (txn.status() != WriteTxn::kUsable) return std::unexpected(txn_status_error(txn));
    if (cancel_requested(txn.cancel_token)) return std::unexpected(cancelled_error());
    return {};
  };
  const auto storage = [](StorageError e) { return SqlError(std::move(e)); };
  ORV_CHECK(usable());
  if (key.size() > WriteTxn::kMaxKey) {
    return std::unexpected(storage(StorageError::KeyTooLarge{key.size(), WriteTxn::kMaxKey}));
  }
  if (auto opened = txn.open_table(table); !opened) return std::unexpected(storage(std::move(opened).error()));
  TableState& state = *txn.table_state(table);
  // One statement after another rewrites rows here: the path and the value
  // reuse this thread's buffers, wiped on the way out, unless a caller up
  // the stack holds them.
  thread_local RewriteScratch shared_scratch;
  std::optional<RewriteScratch> own_scratch;
  RewriteScratch& scratch = shared_scratch.busy ? own_scratch.emplace() : shared_scratch;
  const ScratchHold hold(scratch);
  std::optional<LocatedPath>& located = scratch.located;
  Bytes& value = scratch.value;
  WriteContext& ctx = txn.context();
  if (!located) located.emplace();
  auto leaf = btree::descend_path(ctx, state.root, key, located->path);
  if (!leaf) return std::unexpected(storage(std::move(leaf).error()));
  located->leaf = *leaf;
  located->slot.reset();
  // The separators above the leaf guide the search: a leaf not in the cache
  // is then read at the key's place only.
  const btree::LeafBounds bounds = btree::leaf_bounds(ctx, located->path);
  const Page& page = ctx.resident(*leaf);
  const leaf_node::SearchResult at = leaf_node::search_within(page, key, bounds.low, bounds.high);
  state.hint = PositionHint{at.found ? 1u : 0u, *leaf, static_cast<std::uint16_t>(at.index)};
  if (!at.found) return false;
  located->slot = at.index;
  const leaf_node::LeafCell cell = leaf_node::cell_at(page, at.index);
  const bool inline_cell = cell.value_type == ValueType::Inline;
  if (inline_cell) {
    if (auto charged = charge_read_budget(txn.read_budget, cell.value.size()); !charged) {
      return std::unexpected(storage(std::move(charged).error()));
    }
    value.assign(cell.value.begin(), cell.value.end());
  } else {
    auto stored = txn.materialize_value(FoundValue{cell.value_type, SecretBuffer(cell.value)});
    if (!stored) return std::unexpected(storage(std::move(stored).error()));
    value.assign((*stored)->data(), (*stored)->data() + (*stored)->size());
  }
  const std::size_t old_size = value.size();
  ORV_CHECK(usable());
  ORV_CHECK(rewrite.rewrite(value));
  ORV_CHECK(usable());
  if (auto limits = WriteTxn::check_limits(key, value); !limits) {
    return std::unexpected(storage(std::move(limits).error()));
  }
  if (!txn.table_side_cache.empty()) txn.table_side_cache.erase(std::string(table));
  const bool same_cell = inline_cell && value.size() == old_size && located->slot;
  if (!same_cell || !ORV_TRY(overwrite_in_leaf(txn, state, *located, value))) {
    if (auto written = txn.stage_overflow(table, key, value, located); !written) {
      return std::unexpected(storage(std::move(written).error()));
    }
  }
  txn.add_changes(1);
  if (cancel_requested(txn.cancel_token)) {
    txn.mark_failed(true);
    return std::unexpected(cancelled_error());
  }
  if (auto spilled = txn.spill_if_over(); !spilled) {
    txn.mark_failed(false);
    return std::unexpected(storage(std::move(spilled).error()));
  }
  return true;
}

namespace {

// The walk of update_rows_in_place over one tree.
class InPlaceWalk {
 public:
  InPlaceWalk(WriteTxn& txn, TableState& state, InPlaceRow& step)
      : txn_(txn), ctx_(txn.context()), state_(state), step_(step) {}

  Result<void, SqlError> run(std::span<const std::uint8_t> start) {
    TreeCursor cursor = ORV_TRY(storage_result(TreeCursor::seek(ctx_, state_.root, start)));
    for (;;) {
      if (ORV_TRY(leaf(cursor))) return {};
      // Deletes leave empty leaves behind: the cursor stops on one without
      // being valid, and the walk goes on past it.
      const PageId before = cursor.leaf;
      if (!ORV_TRY(storage_result(cursor.next_leaf(ctx_))) && cursor.leaf == before) return {};
    }
  }

  std::uint64_t rewritten = 0;
  StoredEntries deferred;  // rows whose new value does not fit the old cell

 private:
  template <class T>
  static Result<T, SqlError> storage_result(Result<T, StorageError> r) {
    if (!r) return std::unexpected(SqlError(std::move(r).error()));
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*r);
    }
  }

  // The rows of the cursor's leaf from its position on; true when the step
  // stopped the walk.
  Result<bool, SqlError> leaf(TreeCursor& cursor) {
    const std::size_t count = ctx_.resident(cursor.leaf).cell_count();
    for (std::size_t i = cursor.index; i < count; ++i) {
      if (cancel_requested(txn_.cancel_token)) return std::unexpected(cancelled_error());
      const leaf_node::LeafCell cell = leaf_node::cell_at(ctx_.resident(cursor.leaf), i);
      if (cell.value_type == ValueType::Tombstone) continue;
      key_.assign(cell.key.begin(), cell.key.end());
      const bool overflow = cell.value_type == ValueType::Overflow;
      if (overflow) {
        const OverflowRef ref = OverflowRef::decode(cell.value);
        const SecretBuffer whole = ORV_TRY(storage_result(txn_.read_overflow(ref.first_page, ref.total_length)));
        value_.assign(whole.data(), whole.data() + whole.size());
      } else {
        ORV_CHECK(storage_result(charge_read_budget(txn_.read_budget, cell.value.size())));
        value_.assign(cell.value.begin(), cell.value.end());
      }
      const std::size_t old_size = value_.size();
      switch (ORV_TRY(step_.row(key_, value_))) {
        case InPlaceStep::Stop: return true;
        case InPlaceStep::Unchanged: continue;
        case InPlaceStep::Rewritten: break;
      }
      if (overflow || value_.size() != old_size) {
        deferred.push_back(StoredEntry{key_, value_});
        continue;
      }
      ORV_CHECK(make_leaf_writable(cursor));
      if (!leaf_node::overwrite_value_at(ctx_.resident_mut(cursor.leaf), i, ValueType::Inline, value_)) {
        deferred.push_back(StoredEntry{key_, value_});
        continue;
      }
      ++rewritten;
      txn_.add_changes(1);
    }
    return false;
  }

  // Copies the leaf (and the branches above it) into the transaction once.
  Result<void, SqlError> make_leaf_writable(TreeCursor& cursor) {
    if (ctx_.resident(cursor.leaf).txn_id() == ctx_.txn_id) return {};
    const PageId copy = ORV_TRY(storage_result(btree::make_writable(ctx_, cursor.leaf)));
    const PageId root = ORV_TRY(storage_result(btree::repoint_path(ctx_, cursor.path, copy)));
    path_cache::reset(state_, root);
    cursor.leaf = copy;
    return {};
  }

  WriteTxn& txn_;
  WriteContext& ctx_;
  TableState& state_;
  InPlaceRow& step_;
  KeyBuffer key_;
  Bytes value_;
};

}  // namespace

Result<std::uint64_t, SqlError> update_rows_in_place(WriteTxn& txn, std::string_view table,
                                                     std::span<const std::uint8_t> start, InPlaceRow& step) {
  ORV_CHECK(check_writable(txn));
  if (auto opened = txn.open_table(table); !opened) return std::unexpected(SqlError(std::move(opened).error()));
  if (!txn.table_side_cache.empty()) txn.table_side_cache.erase(std::string(table));
  InPlaceWalk walk(txn, *txn.table_state(table), step);
  auto walked = walk.run(start);
  if (!walked) {
    // Rows rewritten so far cannot be taken back here.
    if (walk.rewritten > 0) {
      const auto* storage = walked.error().get_if<SqlError::Storage>();
      txn.mark_failed(storage != nullptr && storage->error.is<StorageError::Interrupted>());
    }
    return std::unexpected(std::move(walked).error());
  }
  if (auto spilled = txn.spill_if_over(); !spilled) return std::unexpected(SqlError(std::move(spilled).error()));
  return walk.rewritten + ORV_TRY(update_table_row(txn, table, walk.deferred));
}

}  // namespace orvanta::sql::write
