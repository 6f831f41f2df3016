// Copy-on-write of tree pages and re-pointing of their parents.
#include "buffer/btree.h"
#include "buffer/write_context.h"
#include "page/branch_node.h"
#include "page/page.h"

namespace orvanta::btree {

// Gives a transaction its own copies of tree pages and carries the new ids up to the root.
// make_writable copies a page once, after which its stamp makes further calls return the same id.
// set_child does this for a parent and repoint_path chains it upwards: if leaf 12 became 40 under
// branch 9 and root 5, 9 might become 41 and 5 become 42, which is returned as the new root.
StorageResult<PageId> make_writable(WriteContext& ctx, PageId id) {
  const Page& page = ctx.resident(id);
  if (page.txn_id() == ctx.txn_id) return id;
  const PageId copy_id = ORV_TRY(ctx.allocate());
  auto copy = Page::shared_copy(ctx.resident(id));
  copy->set_page_id(copy_id);
  copy->set_txn_id(ctx.txn_id);
  ctx.pages.insert(copy_id, std::move(copy));
  ctx.freed_pages.push_back(id);
  return copy_id;
}

StorageResult<SetChild> set_child(WriteContext& ctx, PageId parent, std::uint64_t index,
                                  PageId child) {
  const Page& page = ctx.resident(parent);
  const bool right = index == page.cell_count();
  if (page.txn_id() == ctx.txn_id && branch_node::child_at(page, index) == child) {
    return SetChild{parent, right};
  }
  const PageId writable = ORV_TRY(make_writable(ctx, parent));
  branch_node::set_child_at(ctx.resident_mut(writable), index, child);
  return SetChild{writable, right};
}

StorageResult<PageId> repoint_path(WriteContext& ctx, TreePath& path, PageId child) {
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    const SetChild step = ORV_TRY(set_child(ctx, it->page, it->child_index, child));
    it->page = step.parent;
    child = step.parent;
  }
  return child;
}

}  // namespace orvanta::btree
