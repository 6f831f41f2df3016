// The read snapshot's side of EntrySource: a positioned cursor that descends
// from the root to the first key at or after the start key and then moves
// leaf by leaf, holding the branch pages of its path and one leaf at a time.
#include <algorithm>
#include <vector>

#include "buffer/page_map.h"
#include "common/cancel_token.h"
#include "common/read_budget.h"
#include "io/read_pattern.h"
#include "page/branch_node.h"
#include "page/leaf_node.h"
#include "page/overflow_page.h"
#include "page/page.h"
#include "sql/plan/entry_source.h"
#include "sql/rows/read_tally.h"
#include "txn/read_txn.h"

namespace orvanta::sql::plan {

namespace {

using StorageFailure = std::unexpected<StorageError>;

struct Level {
  PageId id = 0;
  SharedPage page;
  std::size_t child = 0;  // slot followed; cell_count for the right-most child
};

class ReadCursor {
 public:
  explicit ReadCursor(ReadTxn& txn) : txn_(txn) {}

  Result<bool, StorageError> seek(PageId root, EntryBytes key) {
    path_.clear();
    PageId id = root;
    for (;;) {
      if (on_path(id)) return StorageFailure(StorageError::DatabaseCorrupted{});
      SharedPage page = ORV_TRY(fetch(id));
      switch (page->page_type()) {
        case PageType::Branch: {
          const std::size_t i = branch_node::search(*page, key);
          const PageId child = branch_node::child_at(*page, i);
          path_.push_back(Level{id, std::move(page), i});
          id = child;
          break;
        }
        case PageType::Leaf: {
          leaf_id_ = id;
          index_ = leaf_node::search(*page, key).index;
          leaf_ = std::move(page);
          if (index_ < leaf_->cell_count()) return true;
          return next_leaf();
        }
        default:
          return StorageFailure(
              StorageError::InvalidPageType{id, static_cast<std::uint16_t>(page->page_type())});
      }
    }
  }

  // The first entry of the next non-empty leaf; false at the end of the tree.
  // The pages a walk reaches by moving right are read as a scan's.
  Result<bool, StorageError> next_leaf() {
    leaf_.reset();
    while (!path_.empty()) {
      Level& top = path_.back();
      if (top.child >= top.page->cell_count()) {
        path_.pop_back();
        continue;
      }
      ++top.child;
      ORV_CHECK(descend_edge(branch_node::child_at(*top.page, top.child), false));
      if (leaf_->cell_count() > 0) return true;
      leaf_.reset();
    }
    return false;
  }

  // Places the cursor one past the last entry below `key` (empty: past the
  // tree's last entry), for a walk that steps backward with prev_leaf; false
  // when the tree holds no entry below it.
  Result<bool, StorageError> seek_before(PageId root, EntryBytes key) {
    path_.clear();
    PageId id = root;
    for (;;) {
      if (on_path(id)) return StorageFailure(StorageError::DatabaseCorrupted{});
      SharedPage page = ORV_TRY(fetch(id));
      switch (page->page_type()) {
        case PageType::Branch: {
          const std::size_t i = key.empty() ? page->cell_count() : branch_node::search(*page, key);
          const PageId child = branch_node::child_at(*page, i);
          path_.push_back(Level{id, std::move(page), i});
          id = child;
          break;
        }
        case PageType::Leaf: {
          leaf_id_ = id;
          index_ = key.empty() ? page->cell_count() : leaf_node::search(*page, key).index;
          leaf_ = std::move(page);
          if (index_ > 0) return true;
          return prev_leaf();
        }
        default:
          return StorageFailure(
              StorageError::InvalidPageType{id, static_cast<std::uint16_t>(page->page_type())});
      }
    }
  }

  // One past the last entry of the previous non-empty leaf; false at the
  // start of the tree. The mirror of next_leaf.
  Result<bool, StorageError> prev_leaf() {
    leaf_.reset();
    while (!path_.empty()) {
      Level& top = path_.back();
      if (top.child == 0) {
        path_.pop_back();
        continue;
      }
      --top.child;
      ORV_CHECK(descend_edge(branch_node::child_at(*top.page, top.child), true));
      if (leaf_->cell_count() > 0) return true;
      leaf_.reset();
    }
    return false;
  }

  // Descends from `id` along the first (or, `last`, the last) children to a
  // leaf, placed at its first cell (or one past its last). The pages are
  // read as a scan's.
  Result<void, StorageError> descend_edge(PageId id, bool last) {
    for (;;) {
      if (on_path(id)) return StorageFailure(StorageError::DatabaseCorrupted{});
      SharedPage page = ORV_TRY(fetch(id, ReadPattern::scan));
      if (page->page_type() == PageType::Branch) {
        const std::size_t slot = last ? page->cell_count() : 0;
        const PageId child = branch_node::child_at(*page, slot);
        path_.push_back(Level{id, std::move(page), slot});
        id = child;
        continue;
      }
      if (page->page_type() != PageType::Leaf) {
        return StorageFailure(StorageError::InvalidPageType{id, static_cast<std::uint16_t>(page->page_type())});
      }
      leaf_id_ = id;
      index_ = last ? page->cell_count() : 0;
      leaf_ = std::move(page);
      return {};
    }
  }

  const Page& leaf() const { return *leaf_; }
  std::size_t index() const { return index_; }

 private:
  bool on_path(PageId id) const {
    return std::any_of(path_.begin(), path_.end(), [&](const Level& l) { return l.id == id; });
  }
  // Pages the transaction already holds (its overlay included), else a
  // checked fetch through the page cache that is not kept.
  Result<SharedPage, StorageError> fetch(PageId id, ReadPattern pattern = ReadPattern::repeated) {
    if (SharedPage held = txn_.pages().shared(id)) return held;
    return pattern == ReadPattern::scan ? txn_.fetch_for_scan(id) : txn_.fetch_checked(id);
  }

  ReadTxn& txn_;
  std::vector<Level> path_;
  SharedPage leaf_;
  PageId leaf_id_ = 0;
  std::size_t index_ = 0;
};

SqlError wrap(StorageError e) { return SqlError(std::move(e)); }

// Asks for every cache line of a leaf's body at once: a walk then reads its
// cells from cache instead of waiting on memory for each one in turn.
void prefetch_body(const Page& page) {
  constexpr std::size_t kLine = 64;
  for (std::size_t at = 0; at < kPageBodySize; at += kLine) __builtin_prefetch(page.data() + at);
}

// Hands a live cell's entry to `step`: an overflow value read whole, an
// inline one charged to the read budget. Returns the step's answer.
Result<bool, SqlError> deliver(ReadTxn& txn, const leaf_node::LeafCell& cell, EntryStep& step) {
  if (cell.value_type == ValueType::Overflow) {
    if (cell.value.size() < kOverflowRefSize) return std::unexpected(wrap(StorageError::DatabaseCorrupted{}));
    const OverflowRef ref = OverflowRef::decode(cell.value);
    auto value = txn.read_overflow(ref.first_page, ref.total_length);
    if (!value) return std::unexpected(wrap(std::move(value.error())));
    return step.entry(cell.key, EntryBytes(value->data(), value->size()));
  }
  auto charged = charge_read_budget(txn.read_budget, cell.value.size());
  if (!charged) return std::unexpected(wrap(std::move(charged.error())));
  return step.entry(cell.key, cell.value);
}

}  // namespace

namespace {

// Places `cursor` at the first entry of `tree` at or after `start`; false when
// there is none.
Result<bool, SqlError> seek_tree(const ReadSource& source, std::string_view tree, EntryBytes start,
                                 ReadCursor& cursor) {
  if (source.interrupted()) return std::unexpected(wrap(StorageError::Interrupted{}));
  auto handle = source.txn().open_table(tree);
  if (!handle) return std::unexpected(wrap(std::move(handle.error())));
  auto valid = cursor.seek(handle->root, start);
  if (!valid) return std::unexpected(wrap(std::move(valid.error())));
  return *valid;
}

}  // namespace

Result<void, SqlError> ReadSource::walk(std::string_view tree, EntryBytes start, EntryStep& step) {
  ReadTally tally(txn_.manager(), txn_.scan_counters());
  ReadCursor cursor(txn_);
  // Without a budget an inline value goes to the step as it lies in the page.
  const bool budgeted = txn_.read_budget != nullptr;
  bool more = ORV_TRY(seek_tree(*this, tree, start, cursor));
  while (more) {
    if (interrupted()) return std::unexpected(wrap(StorageError::Interrupted{}));
    const Page& leaf = cursor.leaf();
    const std::size_t count = leaf.cell_count();
    // A walk that starts inside a leaf is often a short one: only a leaf
    // walked from its first cell is prefetched.
    if (cursor.index() == 0) prefetch_body(leaf);
    for (std::size_t slot = cursor.index(); slot < count; ++slot) {
      const leaf_node::LeafCell cell = leaf_node::cell_at(leaf, slot);
      tally.count();
      if (cell.value_type == ValueType::Tombstone) continue;
      const bool go_on = cell.value_type == ValueType::Inline && !budgeted ? ORV_TRY(step.entry(cell.key, cell.value))
                                                                           : ORV_TRY(deliver(txn_, cell, step));
      if (!go_on) return {};
    }
    auto next = cursor.next_leaf();
    if (!next) return std::unexpected(wrap(std::move(next.error())));
    more = *next;
  }
  return {};
}

Result<void, SqlError> ReadSource::walk_back(std::string_view tree, EntryBytes below, EntryStep& step) {
  ReadTally tally(txn_.manager(), txn_.scan_counters());
  ReadCursor cursor(txn_);
  if (interrupted()) return std::unexpected(wrap(StorageError::Interrupted{}));
  auto handle = txn_.open_table(tree);
  if (!handle) return std::unexpected(wrap(std::move(handle.error())));
  auto valid = cursor.seek_before(handle->root, below);
  if (!valid) return std::unexpected(wrap(std::move(valid.error())));
  bool more = *valid;
  while (more) {
    if (interrupted()) return std::unexpected(wrap(StorageError::Interrupted{}));
    const Page& leaf = cursor.leaf();
    for (std::size_t slot = cursor.index(); slot-- > 0;) {
      const leaf_node::LeafCell cell = leaf_node::cell_at(leaf, slot);
      tally.count();
      if (cell.value_type == ValueType::Tombstone) continue;
      if (!ORV_TRY(deliver(txn_, cell, step))) return {};
    }
    auto prev = cursor.prev_leaf();
    if (!prev) return std::unexpected(wrap(std::move(prev.error())));
    more = *prev;
  }
  return {};
}

namespace {

// The first slot in [from, to) whose key is not below `below` (place order:
// Before < Inside < After); `to` when there is none.
Result<std::size_t, SqlError> first_at_or_above(const Page& leaf, std::size_t from, std::size_t to, const KeyRun& run,
                                                KeyPlace below) {
  while (from < to) {
    const std::size_t mid = from + (to - from) / 2;
    const KeyPlace p = ORV_TRY(run.place(leaf_node::cell_at(leaf, mid).key));
    if (static_cast<int>(p) < static_cast<int>(below)) {
      from = mid + 1;
    } else {
      to = mid;
    }
  }
  return from;
}

}  // namespace

Result<std::uint64_t, SqlError> ReadSource::count_run(std::string_view tree, EntryBytes start, const KeyRun& run) {
  ReadTally tally(txn_.manager(), txn_.scan_counters());
  ReadCursor cursor(txn_);
  std::uint64_t count = 0;
  bool more = ORV_TRY(seek_tree(*this, tree, start, cursor));
  while (more) {
    if (interrupted() || run.stopped()) return std::unexpected(wrap(StorageError::Interrupted{}));
    const Page& leaf = cursor.leaf();
    const std::size_t from = cursor.index();
    const std::size_t cells = leaf.cell_count();
    // A leaf whose first and last keys lie inside holds only keys inside: it
    // counts whole. Otherwise the run's ends are searched for.
    std::size_t lo = from;
    if (ORV_TRY(run.place(leaf_node::cell_at(leaf, from).key)) == KeyPlace::Before) {
      lo = ORV_TRY(first_at_or_above(leaf, from + 1, cells, run, KeyPlace::Inside));
    }
    std::size_t hi = cells;
    if (lo < cells && ORV_TRY(run.place(leaf_node::cell_at(leaf, cells - 1).key)) == KeyPlace::After) {
      hi = ORV_TRY(first_at_or_above(leaf, lo, cells - 1, run, KeyPlace::After));
    }
    // Tombstones take a slot but are no entry; inline values are charged to
    // the read budget as a walk would, overflow values are not read.
    std::uint64_t inline_bytes = 0;
    for (std::size_t slot = lo; slot < hi; ++slot) {
      const leaf_node::LeafCell cell = leaf_node::cell_at(leaf, slot);
      if (cell.value_type == ValueType::Tombstone) continue;
      ++count;
      if (cell.value_type != ValueType::Overflow) inline_bytes += cell.value.size();
    }
    auto charged = charge_read_budget(txn_.read_budget, inline_bytes);
    if (!charged) return std::unexpected(wrap(std::move(charged.error())));
    tally.count(std::min(hi + 1, cells) - from);  // the cells a walk to the first key after would visit
    if (hi < cells) break;
    auto next = cursor.next_leaf();
    if (!next) return std::unexpected(wrap(std::move(next.error())));
    more = *next;
  }
  return count;
}

Result<std::optional<SecretBuffer>, SqlError> ReadSource::get(std::string_view tree,
                                                              EntryBytes key) {
  if (interrupted()) return std::unexpected(wrap(StorageError::Interrupted{}));
  auto r = txn_.table_get(tree, key);
  if (!r) return std::unexpected(wrap(std::move(r.error())));
  return std::move(*r);
}

Result<bool, SqlError> ReadSource::get_with(std::string_view tree, EntryBytes key, EntryStep& step) {
  if (interrupted()) return std::unexpected(wrap(StorageError::Interrupted{}));
  auto handle = txn_.open_table(tree);
  if (!handle) return std::unexpected(wrap(std::move(handle.error())));
  auto leaf = txn_.key_leaf(handle->root, key);
  if (!leaf) return std::unexpected(wrap(std::move(leaf.error())));
  if (!leaf->found) return false;
  const SharedPage page = std::move(leaf->leaf);
  const leaf_node::LeafCell cell = leaf_node::cell_at(*page, leaf->index);
  if (cell.value_type == ValueType::Tombstone) return false;
  ORV_CHECK(deliver(txn_, cell, step));
  return true;
}

Result<std::uint64_t, SqlError> ReadSource::entry_count(std::string_view tree) {
  auto r = txn_.open_table(tree);
  if (!r) return std::unexpected(wrap(std::move(r.error())));
  return r->entry_count;
}

bool ReadSource::interrupted() const { return cancel_requested(txn_.cancel_token); }

}  // namespace orvanta::sql::plan
