#include "sql/catalog/named_tree_scan.h"

#include "buffer/write_cursor.h"
#include "page/leaf_node.h"
#include "page/overflow_page.h"
#include "page/page.h"
#include "sql/rows/read_tally.h"
#include "txn/read_txn.h"
#include "txn/scan_counter.h"
#include "txn/txn_manager.h"
#include "txn/write_txn.h"

namespace orvanta::sql::catalog {

namespace {

Result<void, StorageError> check_usable(const WriteTxn& txn) {
  switch (txn.status()) {
    case WriteTxn::kInterrupted: return std::unexpected(StorageError::Interrupted{});
    case WriteTxn::kIdsExhausted: return std::unexpected(StorageError::TxnIdExhausted{});
    case WriteTxn::kFailed: return std::unexpected(StorageError::TransactionFailed{});
    default: break;
  }
  if (cancel_requested(txn.cancel_token)) return std::unexpected(StorageError::Interrupted{});
  return {};
}

// A leaf cell flagged as overflow must hold the 8-byte reference.
Result<OverflowRef, StorageError> overflow_ref(const leaf_node::LeafCell& cell) {
  if (cell.value.size() < kOverflowRefSize) return std::unexpected(StorageError::DatabaseCorrupted{});
  return OverflowRef::decode(cell.value);
}

// One leaf cell: counted, then skipped (tombstone) or handed to `emit` with
// its whole value. `emit` returns the go-on flag.
template <class ReadOverflow, class Emit>
Result<bool, SqlError> visit_cell(const leaf_node::LeafCell& cell, const CancelTokenRef& token,
                                  const ReadBudgetRef& budget, ReadTally& tally,
                                  ReadOverflow&& read_overflow, Emit&& emit) {
  if (cancel_requested(token)) return std::unexpected(SqlError(StorageError::Interrupted{}));
  tally.count();
  if (cell.value_type == ValueType::Tombstone) return true;
  if (cell.value_type == ValueType::Overflow) {
    const OverflowRef ref = ORV_TRY(overflow_ref(cell));
    const SecretBuffer value = ORV_TRY(read_overflow(ref));
    return emit(cell.key, EntryBytes(value.data(), value.size()));
  }
  ORV_CHECK(charge_read_budget(budget, cell.value.size()));
  return emit(cell.key, cell.value);
}

// Walks leaves from the cursor's position; the cursor may stand on an empty
// leaf, after which the walk goes on with the next one.
template <class Emit>
Result<void, SqlError> walk_write_leaves(WriteTxn& txn, TreeCursor cur, Emit&& emit) {
  ReadTally tally(txn.manager());
  auto read_overflow = [&](const OverflowRef& ref) {
    return txn.read_overflow(ref.first_page, ref.total_length);
  };
  for (;;) {
    const Page* page = ORV_TRY(txn.context().fetch(cur.leaf));
    for (std::size_t slot = cur.index; slot < page->cell_count(); ++slot) {
      const leaf_node::LeafCell cell = leaf_node::cell_at(*page, slot);
      const bool go_on = ORV_TRY(visit_cell(cell, txn.cancel_token, txn.read_budget, tally,
                                            read_overflow, emit));
      if (!go_on) return {};
    }
    const bool more = ORV_TRY(cur.next_leaf(txn.context()));
    if (!more && cur.path.empty()) return {};
  }
}

Result<PageId, StorageError> table_root(WriteTxn& txn, std::string_view name) {
  ORV_CHECK(check_usable(txn));
  ORV_CHECK(txn.open_table(name));
  const TableState* state = txn.table_state(name);
  if (state == nullptr) return std::unexpected(StorageError::TableNotFound{std::string(name)});
  return state->root;
}

}  // namespace

Result<void, SqlError> scan_named_table_write(WriteTxn& txn, std::string_view name,
                                              EntryBytes start, void* env, RangeVisitor visit) {
  const PageId root = ORV_TRY(table_root(txn, name));
  const TreeCursor cur = ORV_TRY(TreeCursor::seek(txn.context(), root, start));
  return walk_write_leaves(txn, cur, [&](EntryBytes k, EntryBytes v) { return visit(env, k, v); });
}

Result<void, SqlError> scan_named_tree(WriteTxn& txn, std::string_view name, void* env,
                                       TreeVisitor visit) {
  const PageId root = ORV_TRY(table_root(txn, name));
  ORV_CHECK(txn.tree_pages(root));
  const TreeCursor cur = ORV_TRY(TreeCursor::seek_first(txn.context().pages, root));
  return walk_write_leaves(txn, cur, [&](EntryBytes k, EntryBytes v) -> Result<bool, SqlError> {
    ORV_CHECK(visit(env, k, v));
    return true;
  });
}

Result<void, SqlError> scan_named_tree_read(ReadTxn& txn, std::string_view name, void* env,
                                            TreeVisitor visit) {
  if (cancel_requested(txn.cancel_token)) return std::unexpected(SqlError(StorageError::Interrupted{}));
  // The page pass: every page of the tree, each once, into the transaction's
  // page map; the leaves come back left to right.
  const std::vector<SharedPage> leaves = ORV_TRY(txn.leaf_pages(name));
  ReadTally tally(txn.manager(), txn.scan_counters());
  auto read_overflow = [&](const OverflowRef& ref) {
    return txn.read_overflow(ref.first_page, ref.total_length);
  };
  auto emit = [&](EntryBytes k, EntryBytes v) -> Result<bool, SqlError> {
    ORV_CHECK(visit(env, k, v));
    return true;
  };
  for (const SharedPage& leaf : leaves) {
    for (std::size_t slot = 0; slot < leaf->cell_count(); ++slot) {
      const leaf_node::LeafCell cell = leaf_node::cell_at(*leaf, slot);
      ORV_CHECK(visit_cell(cell, txn.cancel_token, txn.read_budget, tally, read_overflow, emit));
    }
  }
  return {};
}

}  // namespace orvanta::sql::catalog
