// The key range a recorded path gives its leaf.
#include "buffer/btree.h"
#include "buffer/write_context.h"
#include "page/branch_node.h"
#include "page/page.h"

namespace orvanta::btree {

LeafBounds leaf_bounds(const WriteContext& ctx, const TreePath& path) {
  LeafBounds bounds;
  bool have_low = false;
  bool have_high = false;
  // The deepest separators on each side are the tightest.
  for (auto it = path.rbegin(); it != path.rend() && !(have_low && have_high); ++it) {
    const Page& branch = ctx.resident(it->page);
    if (!have_low && it->child_index > 0 && it->child_index <= branch.cell_count()) {
      bounds.low = branch_node::separator_at(branch, it->child_index - 1).key;
      have_low = true;
    }
    if (!have_high && it->child_index < branch.cell_count()) {
      bounds.high = branch_node::separator_at(branch, it->child_index).key;
      have_high = true;
    }
  }
  return bounds;
}

}  // namespace orvanta::btree
