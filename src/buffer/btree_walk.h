// Helpers shared by the B+tree walks (buffer layer, internal to the B+tree
// files).
#pragma once

#include <cstdint>
#include <limits>

#include "common/page_id.h"
#include "common/result.h"
#include "common/storage_error.h"
#include "page/page.h"

namespace orvanta::btree::detail {

// Leaf: true; branch: false; any other type ends a walk with InvalidPageType.
inline Result<bool, StorageError> is_leaf_for_walk(const Page& page, PageId id) {
  switch (page.page_type()) {
    case PageType::Leaf: return true;
    case PageType::Branch: return false;
    default:
      return std::unexpected(
          StorageError::InvalidPageType{id, static_cast<std::uint16_t>(page.page_type())});
  }
}

// Brent's cycle check over the child ids of one descent.
class CycleGuard {
 public:
  explicit CycleGuard(PageId root) noexcept : saved_(root) {}

  // Records one step to `child`; false when the walk has come round again.
  bool step(PageId child) noexcept {
    if (child == saved_) return false;
    if (++steps_ == power_) {
      saved_ = child;
      power_ = power_ > std::numeric_limits<std::uint64_t>::max() / 2
                   ? std::numeric_limits<std::uint64_t>::max()
                   : power_ * 2;
      steps_ = 0;
    }
    return true;
  }

 private:
  PageId saved_;
  std::uint64_t power_ = 1;
  std::uint64_t steps_ = 0;
};

// entry_count + 1; DatabaseCorrupted at the largest value.
inline Result<void, StorageError> count_insert(std::uint64_t& entry_count) {
  if (entry_count == std::numeric_limits<std::uint64_t>::max()) {
    return std::unexpected(StorageError::DatabaseCorrupted{});
  }
  ++entry_count;
  return {};
}

// entry_count - 1; DatabaseCorrupted when it is already 0.
inline Result<void, StorageError> count_delete(std::uint64_t& entry_count) {
  if (entry_count == 0) return std::unexpected(StorageError::DatabaseCorrupted{});
  --entry_count;
  return {};
}

}  // namespace orvanta::btree::detail

#include "buffer/btree_state.h"
#include "buffer/write_context.h"
#include "page/branch_node.h"

namespace orvanta::btree::detail {

// Whether a cached leaf is still the page its cached path leads to: the last
// path entry's child slot (or, for an empty path, the root) names it. A leaf
// that copy-on-write moved since it was cached fails this test, so a cache can
// never hand a stale body to a fast path.
inline bool cached_leaf_is_current(const WriteContext& ctx, const TableState& state,
                                   const TreePath& path, PageId leaf) {
  if (path.empty()) return state.root == leaf;
  const PathEntry& last = path.back();
  const Page* parent = ctx.pages.get(last.page);
  if (parent == nullptr || parent->page_type() != PageType::Branch) return false;
  if (last.child_index > parent->cell_count()) return false;
  return branch_node::child_at(*parent, last.child_index) == leaf;
}

}  // namespace orvanta::btree::detail
