/*
 * Keeps pending page ids on an explicit stack, fetches each page through the manager against the
 * snapshot's marks, lets branches feed the stack and hands leaves to the callback. The first error
 * from a fetch or the callback ends the walk, so earlier leaves may already have been visited.
 */
#include "txn/committed_tree_walk.h"

#include <unordered_set>
#include <vector>

#include "buffer/page_id_hash.h"
#include "io/commit_slot.h"
#include "page/branch_node.h"
#include "page/page.h"
#include "txn/txn_manager.h"

namespace orvanta {

Result<void, StorageError> walk_committed_leaves(
    TxnManager& manager, const CommitSlot& snapshot, PageId root, const CancelTokenRef& token,
    const std::function<Result<void, StorageError>(const Page& leaf)>& visit) {
  std::vector<PageId> stack{root};
  std::unordered_set<PageId, PageIdHash> visited;
  while (!stack.empty()) {
    if (cancel_requested(token)) return std::unexpected(StorageError::Interrupted{});
    const PageId id = stack.back();
    stack.pop_back();
    // Marked before the fetch, so a cycle ends here instead of looping forever.
    if (!visited.insert(id).second) return std::unexpected(StorageError::DatabaseCorrupted{});
    SharedPage page = ORV_TRY(
        manager.fetch_snapshot_page(id, snapshot.high_water_mark, snapshot.txn_id));
    switch (page->page_type()) {
      case PageType::Branch: {
        const std::size_t count = page->cell_count();
        for (std::size_t i = 0; i < count; ++i) stack.push_back(branch_node::child_at(*page, i));
        if (page->right_child() != kInvalidPageId) stack.push_back(page->right_child());
        break;
      }
      case PageType::Leaf:
        // The page handle goes at the end of this iteration, so visit must not keep the reference.
        ORV_CHECK(visit(*page));
        break;
      default:
        return std::unexpected(
            StorageError::InvalidPageType{id, static_cast<std::uint16_t>(page->page_type())});
    }
  }
  return {};
}

}  // namespace orvanta
