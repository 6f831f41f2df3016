// WriteTxn::load_named_table_tree: the named-table tree's state on first use.
// The commit slot records only its root, so depth and entry count are
// measured once per transaction (the tree holds one 20-byte descriptor per
// table, so this stays small).
#include <limits>
#include <unordered_set>

#include "buffer/page_id_hash.h"
#include "buffer/btree_walk.h"
#include "io/commit_slot.h"
#include "page/branch_node.h"
#include "page/page.h"
#include "txn/write_txn.h"

namespace orvanta {

Result<void, StorageError> WriteTxn::load_named_table_tree() {
  if (named_table_tree_) return {};
  const PageId root = snapshot_->named_table_root;
  if (root == CommitSlot::kNoPage) {
    auto id = ctx_.allocate();
    if (!id) return std::unexpected(poison(std::move(id).error()));
    ctx_.pages.insert(*id, Page::create_shared(*id, PageType::Leaf, ctx_.txn_id));
    named_table_tree_ = TableState::fresh(*id, 1, 0);
    named_tables_changed_ = true;
    return {};
  }
  // Checked before each page and once at the end; an interrupted status reads
  // as Interrupted like a tripped token.
  auto check = [this]() -> Result<void, StorageError> { return prologue(); };
  ORV_CHECK(btree::descend(ctx_, root, {}));

  std::uint64_t depth = 1;
  btree::detail::CycleGuard guard(root);
  for (PageId id = root;;) {
    ORV_CHECK(check());
    const Page* page = ORV_TRY(ctx_.fetch(id));
    if (page->page_type() != PageType::Branch) break;
    if (++depth > std::numeric_limits<std::uint16_t>::max()) {
      return std::unexpected(StorageError::DatabaseCorrupted{});
    }
    const PageId child = branch_node::child_at(*page, 0);
    if (!guard.step(child)) return std::unexpected(StorageError::DatabaseCorrupted{});
    id = child;
  }

  std::uint64_t entries = 0;
  std::unordered_set<PageId, PageIdHash> seen;
  std::vector<PageId> stack{root};
  while (!stack.empty()) {
    ORV_CHECK(check());
    const PageId id = stack.back();
    stack.pop_back();
    if (!seen.insert(id).second) return std::unexpected(StorageError::DatabaseCorrupted{});
    const Page* page = ORV_TRY(ctx_.fetch(id));
    if (page->page_type() == PageType::Leaf) {
      entries += page->cell_count();
    } else if (page->page_type() == PageType::Branch) {
      for (std::size_t i = 0; i < page->cell_count(); ++i) {
        stack.push_back(branch_node::child_at(*page, i));
      }
      if (page->right_child() != kInvalidPageId) stack.push_back(page->right_child());
    } else {
      return std::unexpected(
          StorageError::InvalidPageType{id, static_cast<std::uint16_t>(page->page_type())});
    }
  }
  ORV_CHECK(check());
  named_table_tree_ = TableState::fresh(root, static_cast<std::uint16_t>(depth), entries);
  return {};
}

}  // namespace orvanta
