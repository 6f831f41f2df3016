/*
 * Walks named tables leaf by leaf and hands their live cells to a callback, in write and in read
 * transactions. The write-side scans check the transaction and find the root through table_root,
 * place a cursor and loop over the leaves; visit_cell is the step shared by the cell walks and
 * holds the cancel, counting, tombstone, overflow and budget rules. Deletion passes over the table
 * twice with two pickers that share one ChosenCells record. table_leaves_write hands out whole
 * leaves instead of cells.
 */
#include "sql/catalog/named_tree_scan.h"

#include <algorithm>
#include <optional>

#include "buffer/btree.h"
#include "buffer/write_cursor.h"
#include "common/internal_error.h"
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

// The transaction's own state is reported ahead of the cancel token, so a failed transaction
// answers TransactionFailed even when a cancel is pending too.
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
  // A shorter value is reported as corruption before decode can read past its end.
  if (cell.value.size() < kOverflowRefSize) return std::unexpected(StorageError::DatabaseCorrupted{});
  return OverflowRef::decode(cell.value);
}

// One leaf cell: counted, then skipped (tombstone) or handed to `emit` with
// its whole value. `emit` returns the go-on flag.
template <class ReadOverflow, class Emit>
Result<bool, SqlError> visit_cell(const leaf_node::LeafCell& cell, const CancelTokenRef& token,
                                  const ReadBudgetRef& budget, ReadTally& tally,
                                  ReadOverflow&& read_overflow, Emit&& emit) {
  // The cancel test comes before the count, so the entry at which a walk is cancelled is not
  // counted.
  if (cancel_requested(token)) return std::unexpected(SqlError(StorageError::Interrupted{}));
  tally.count();
  if (cell.value_type == ValueType::Tombstone) return true;
  if (cell.value_type == ValueType::Overflow) {
    const OverflowRef ref = ORV_TRY(overflow_ref(cell));
    // `value` owns the assembled bytes and the span given to `emit` points into it, so a callback
    // must copy what it wants to keep.
    const SecretBuffer value = ORV_TRY(read_overflow(ref));
    return emit(cell.key, EntryBytes(value.data(), value.size()));
  }
  // Inline values are charged before the callback runs; an entry whose charge is refused never
  // reaches it.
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
    // False from next_leaf is not enough to stop: the walk ends only when the cursor's path is
    // empty as well. Otherwise the loop goes on with the leaf the cursor now stands on.
    if (!more && cur.path.empty()) return {};
  }
}

// walk_write_leaves backward: from the slot before the cursor's index down,
// leaf by leaf toward the tree's start.
template <class Emit>
Result<void, SqlError> walk_write_leaves_back(WriteTxn& txn, TreeCursor cur, Emit&& emit) {
  ReadTally tally(txn.manager());
  auto read_overflow = [&](const OverflowRef& ref) {
    return txn.read_overflow(ref.first_page, ref.total_length);
  };
  while (cur.valid) {
    const Page* page = ORV_TRY(txn.context().fetch(cur.leaf));
    // The index is exclusive. The test compares before it decrements, so index 3 visits slots 2, 1
    // and 0, and index 0 visits none. The min caps an index beyond the leaf's cell count.
    for (std::size_t slot = std::min<std::size_t>(cur.index, page->cell_count()); slot-- > 0;) {
      const leaf_node::LeafCell cell = leaf_node::cell_at(*page, slot);
      const bool go_on = ORV_TRY(visit_cell(cell, txn.cancel_token, txn.read_budget, tally,
                                            read_overflow, emit));
      if (!go_on) return {};
    }
    // Only a failure is taken from prev_leaf here; the start of the tree shows as `cur.valid`
    // turning false, which ends the loop.
    ORV_CHECK(cur.prev_leaf(txn.context()));
  }
  return {};
}

// Order matters: the status check comes before any table work, and open_table comes before
// table_state is asked. A null state after a successful open becomes TableNotFound.
Result<PageId, StorageError> table_root(WriteTxn& txn, std::string_view name) {
  ORV_CHECK(check_usable(txn));
  ORV_CHECK(txn.open_table(name));
  const TableState* state = txn.table_state(name);
  if (state == nullptr) return std::unexpected(StorageError::TableNotFound{std::string(name)});
  return state->root;
}

// The cells chosen in each leaf, leaf by leaf in walk order.
struct ChosenCells {
  // If leaf A has slots 1 and 4 chosen, leaf B none and leaf C slot 0, `slots` is {1, 4, 0} and
  // `ends` is {2, 2, 3}. A leaf with nothing chosen still gets an entry, so that the second walk
  // can match leaves one to one.
  std::vector<PageId> leaves;
  std::vector<std::size_t> ends;  // per leaf, one past its last slot in `slots`
  std::vector<std::uint16_t> slots;
};

// The first walk: hands each cell to the visitor, as walk_write_leaves does,
// and notes the chosen ones; it deletes nothing. The first error stops the
// walk and is kept.
class ChoosingPicker final : public btree::LeafPicker {
 public:
  ChoosingPicker(WriteTxn& txn, void* env, RangeVisitor choose, ChosenCells& chosen)
      : txn_(txn), env_(env), choose_(choose), chosen_(chosen), tally_(txn.manager()) {}

  // The slot vector it is given stays untouched, so the tree is told of nothing to delete; the
  // choice goes to `chosen_`. False is returned only after `error_` has been set, which
  // delete_named_table_entries relies on.
  bool pick(const Page& leaf, std::vector<std::size_t>&) override {
    auto read_overflow = [&](const OverflowRef& ref) {
      return txn_.read_overflow(ref.first_page, ref.total_length);
    };
    bool taken = false;
    auto emit = [&](EntryBytes k, EntryBytes v) -> Result<bool, SqlError> {
      // visit_cell reads the returned flag as "go on", while `choose_` answers "delete this one".
      // The answer therefore leaves through `taken`, and a false from the visitor keeps the entry
      // without ending the walk.
      taken = ORV_TRY(choose_(env_, k, v));
      return true;
    };
    for (std::size_t slot = 0; slot < leaf.cell_count(); ++slot) {
      // visit_cell does not call `emit` for a tombstone. Without this reset, a tombstone after a
      // chosen cell would be noted as chosen too.
      taken = false;
      const leaf_node::LeafCell cell = leaf_node::cell_at(leaf, slot);
      auto visited = visit_cell(cell, txn_.cancel_token, txn_.read_budget, tally_, read_overflow, emit);
      if (!visited) {
        error_ = std::move(visited).error();
        return false;
      }
      if (taken) chosen_.slots.push_back(static_cast<std::uint16_t>(slot));
    }
    // Reached only when each cell of the leaf was visited, so `leaves` and `ends` keep the same
    // length.
    chosen_.leaves.push_back(leaf.page_id());
    chosen_.ends.push_back(chosen_.slots.size());
    return true;
  }

  std::optional<SqlError> take_error() { return std::move(error_); }

 private:
  WriteTxn& txn_;
  void* env_;
  RangeVisitor choose_;
  ChosenCells& chosen_;
  ReadTally tally_;
  std::optional<SqlError> error_;
};

// The second walk: deletes the noted cells. Deleting in earlier leaves
// neither moves nor changes the later ones, so the walk meets the same
// leaves in the same order.
class ChosenPicker final : public btree::LeafPicker {
 public:
  explicit ChosenPicker(const ChosenCells& chosen) : chosen_(chosen) {}

  bool pick(const Page& leaf, std::vector<std::size_t>& slots) override {
    // Slot numbers have a meaning only in the leaf they were taken from, so the page id is
    // compared before they are used. A mismatch is a broken internal rule, not an error for the
    // user.
    if (next_ >= chosen_.leaves.size() || chosen_.leaves[next_] != leaf.page_id()) {
      unreachable("delete_named_table_entries: the second walk met another leaf");
    }
    // A leaf's slots run from the previous leaf's end to its own. With ends {2, 2, 3} the second
    // leaf takes [2, 2), which is empty, and the third takes [2, 3).
    const std::size_t from = next_ == 0 ? 0 : chosen_.ends[next_ - 1];
    slots.assign(chosen_.slots.begin() + static_cast<std::ptrdiff_t>(from),
                 chosen_.slots.begin() + static_cast<std::ptrdiff_t>(chosen_.ends[next_]));
    ++next_;
    return true;
  }

 private:
  const ChosenCells& chosen_;
  std::size_t next_ = 0;
};

}  // namespace

Result<std::uint64_t, SqlError> delete_named_table_entries(WriteTxn& txn, std::string_view name, void* env,
                                                           RangeVisitor choose) {
  ORV_CHECK(check_usable(txn));
  // Choosing first, over the whole table, and deleting after: a failure of
  // the visitor leaves the table as it was.
  ChosenCells chosen;
  {
    // The inner block ends the chooser, and the read tally it owns, before the second walk starts.
    ChoosingPicker chooser(txn, env, choose, chosen);
    auto walked = txn.table_delete_picked(name, chooser);
    if (!walked) return std::unexpected(SqlError(std::move(walked).error()));
    if (walked->stopped) {
      if (std::optional<SqlError> error = chooser.take_error()) return std::unexpected(std::move(*error));
      unreachable("delete_named_table_entries: stopped without an error");
    }
  }
  // Also the way out for an empty table: the second walk is skipped.
  if (chosen.slots.empty()) return std::uint64_t{0};
  ChosenPicker deleter(chosen);
  auto deleted = txn.table_delete_picked(name, deleter);
  if (!deleted) return std::unexpected(SqlError(std::move(deleted).error()));
  return deleted->deleted;
}

Result<void, SqlError> scan_named_table_write(WriteTxn& txn, std::string_view name,
                                              EntryBytes start, void* env, RangeVisitor visit) {
  const PageId root = ORV_TRY(table_root(txn, name));
  const TreeCursor cur = ORV_TRY(TreeCursor::seek(txn.context(), root, start));
  return walk_write_leaves(txn, cur, [&](EntryBytes k, EntryBytes v) { return visit(env, k, v); });
}

Result<void, SqlError> scan_named_table_write_back(WriteTxn& txn, std::string_view name, EntryBytes below,
                                                   void* env, RangeVisitor visit) {
  const PageId root = ORV_TRY(table_root(txn, name));
  const TreeCursor cur = ORV_TRY(TreeCursor::seek_before(txn.context(), root, below));
  return walk_write_leaves_back(txn, cur, [&](EntryBytes k, EntryBytes v) { return visit(env, k, v); });
}

Result<bool, SqlError> table_leaves_write(WriteTxn& txn, std::string_view name, EntryBytes start,
                                          std::size_t most, std::vector<SharedPage>& out, std::size_t& first_slot) {
  // Both outputs are reset before anything can fail, so after an error from table_root a reused
  // vector holds no leaves of an earlier call.
  out.clear();
  first_slot = 0;
  const PageId root = ORV_TRY(table_root(txn, name));
  ReadTally tally(txn.manager());
  bool ended = false;
  ORV_CHECK(txn.read_leaving_spilled([&]() -> Result<void, SqlError> {
    TreeCursor cur = ORV_TRY(TreeCursor::seek(txn.context(), root, start));
    first_slot = cur.index;
    while (out.size() < most) {
      if (cancel_requested(txn.cancel_token)) return std::unexpected(SqlError(StorageError::Interrupted{}));
      // The fetch is made for its effect and its error; the body is then taken from the page map
      // as a counted reference, which stays valid when the cursor moves on.
      ORV_CHECK(txn.context().fetch(cur.leaf));
      SharedPage leaf = txn.context().pages.shared(cur.leaf);
      if (leaf->page_type() != PageType::Leaf) return std::unexpected(SqlError(StorageError::DatabaseCorrupted{}));
      // `first_slot` applies to the first leaf alone; later leaves count from slot 0. The min
      // below keeps the unsigned subtraction from wrapping: slot 7 in a leaf of 5 cells counts 0
      // entries.
      const std::size_t from = out.empty() ? first_slot : 0;
      tally.count(leaf->cell_count() - std::min<std::size_t>(from, leaf->cell_count()));
      if (txn.read_budget) {
        // Sizes are summed per leaf and charged in one call, before the leaf joins `out`. A
        // refused leaf is not handed out, though earlier ones remain there.
        std::uint64_t value_bytes = 0;
        for (std::size_t slot = from; slot < leaf->cell_count(); ++slot) {
          value_bytes += leaf_node::cell_at(*leaf, slot).value.size();
        }
        ORV_CHECK(charge_read_total(txn.read_budget, value_bytes));
      }
      out.push_back(std::move(leaf));
      // The cursor moves on before `most` is tested again, so a batch filled exactly by the tree's
      // last leaf still returns true.
      const bool more = ORV_TRY(cur.next_leaf(txn.context()));
      if (!more && cur.path.empty()) {
        ended = true;
        break;
      }
    }
    return {};
  }));
  return ended;
}

Result<void, SqlError> scan_named_tree(WriteTxn& txn, std::string_view name, void* env,
                                       TreeVisitor visit) {
  const PageId root = ORV_TRY(table_root(txn, name));
  // The cursor below seeks in the page map itself, not through the context that fetches, so the
  // tree's pages are asked for first.
  ORV_CHECK(txn.tree_pages(root));
  const TreeCursor cur = ORV_TRY(TreeCursor::seek_first(txn.context().pages, root));
  // A TreeVisitor has no go-on flag; the wrapper answers true after each success, so only an error
  // ends this walk early.
  return walk_write_leaves(txn, cur, [&](EntryBytes k, EntryBytes v) -> Result<bool, SqlError> {
    ORV_CHECK(visit(env, k, v));
    return true;
  });
}

Result<void, SqlError> scan_named_tree_read(ReadTxn& txn, std::string_view name, void* env,
                                            TreeVisitor visit) {
  // Tested here as well as at each cell, so that a cancelled call does not load the whole tree
  // first.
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
      // The flag is dropped on purpose: `emit` returns true whenever it succeeds, so there is no
      // early end to honour.
      ORV_CHECK(visit_cell(cell, txn.cancel_token, txn.read_budget, tally, read_overflow, emit));
    }
  }
  return {};
}

}  // namespace orvanta::sql::catalog
