// The integrity walk of one tree (check_tree).
#include <limits>

#include "common/endian.h"
#include "page/page.h"
#include "txn/integrity_walk.h"
#include "txn/recomputed_digest.h"

namespace orvanta {
namespace {

using I = IntegrityIssue;

// Depth stops rising here instead of wrapping to 0, which would make a very deep leaf look
// shallow.
constexpr std::uint32_t kDepthCap = std::numeric_limits<std::uint32_t>::max();

// One page still to be visited, with the key range its parent allows it. Bounds own their key
// bytes because the parent page may be released before the frame is taken up; neighbouring
// children share one buffer.
struct WalkFrame {
  PageId page;
  std::uint32_t depth;  // root 1; held at the cap once it gets there
  BoundKey lower;
  BoundKey upper;
};

// Walks one tree and is good for a single run, which moves the summary out. The options are held
// by reference and must outlive the walk.
class TreeWalk {
 public:
  TreeWalk(IntegrityWalkContext& ctx, const TreeWalkOptions& options)
      : ctx_(ctx), options_(options) {}

  Result<TreeSummary, StorageError> run(PageId root) {
    stack_.push_back({root, 1, nullptr, nullptr});
    while (!stack_.empty()) {
      // The frame is moved out before the pop because step pushes children onto the same stack,
      // which may reallocate it.
      const WalkFrame frame = std::move(stack_.back());
      stack_.pop_back();
      if (ctx_.cancelled()) return std::unexpected(StorageError::Interrupted{});
      ORV_CHECK(step(frame));
    }
    // Digests wait until the stack is empty, since a branch can be compared only when the entries
    // of the pages below it have been gathered.
    if (ctx_.digests_verified) {
      summary_.root_digest =
          ORV_TRY(verify_subtree_digests(ctx_, digests_, root, options_.full_verification));
    }
    return std::move(summary_);
  }

 private:
  Result<void, StorageError> step(const WalkFrame& frame) {
    const PageId id = frame.page;
    if (id >= ctx_.high_water_mark) {
      ctx_.record(I::ReachablePageOutOfBounds{id, ctx_.high_water_mark});
      return {};
    }
    // The id is marked before the page is read, so a second reference to an unreadable page is
    // recorded as a duplicate and causes no second read.
    if (!ctx_.visited.insert(id).second) {
      ctx_.record(I::DuplicatePageRef{id});
      return {};
    }
    const SharedPage page = read_checked_page(ctx_, id);
    if (!page) return {};
    switch (page->page_type()) {
      case PageType::Branch:
        branch(frame, *page);
        return {};
      case PageType::Leaf:
        return leaf(frame, *page);
      default:
        ctx_.record(I::InvalidPageType{id, std::string(options_.expected_type)});
        return {};
    }
  }

  // The span points into the page and is valid only while the page is held. The cell must have
  // passed check_branch_layout, as no bounds are tested here.
  static std::span<const std::uint8_t> separator(const Page& page, const BranchCellRef& cell) {
    return {page.data() + cell.offset + kBranchCellHeaderSize,
            load_u16_le(page.data() + cell.offset + 4)};
  }

  void branch(const WalkFrame& frame, const Page& page) {
    BranchLayout layout = check_branch_layout(page);
    if (auto* reason = std::get_if<std::string>(&layout)) {
      ctx_.record(I::MalformedPage{frame.page, std::move(*reason)});
      return;
    }
    const auto& cells = std::get<std::vector<BranchCellRef>>(layout);
    // Done before the key checks, so a branch with misplaced keys still takes part in the digest
    // verification.
    if (ctx_.digests_verified) remember_branch(frame.page, page, cells);
    std::vector<std::span<const std::uint8_t>> keys;
    for (const BranchCellRef& cell : cells) keys.push_back(separator(page, cell));
    // If any key is out of order or range, the keys cannot be trusted as bounds, and every child
    // inherits the branch's own range instead. This avoids a flood of follow-on range issues.
    const bool in_order = check_keys(ctx_, frame.page, keys, frame.lower, frame.upper);
    const std::uint32_t depth = frame.depth == kDepthCap ? kDepthCap : frame.depth + 1;
    BoundKey lower = frame.lower;
    // With keys m and t in an open range, the first child gets everything below m, the second [m,
    // t), and the right child everything from t up. An invalid child is skipped, but the lower
    // bound still advances past it.
    for (std::size_t i = 0; i < cells.size(); ++i) {
      BoundKey upper = in_order ? std::make_shared<const SecretBuffer>(keys[i]) : frame.upper;
      if (cells[i].child == kInvalidPageId) {
        ctx_.record(I::MalformedPage{frame.page, "branch child reference is invalid"});
      } else {
        stack_.push_back({cells[i].child, depth, lower, upper});
      }
      if (in_order) lower = std::move(upper);
    }
    if (page.right_child() == kInvalidPageId) {
      ctx_.record(I::MalformedPage{frame.page, "branch right-child reference is invalid"});
      return;
    }
    // Pushed last and therefore visited first: the walk goes depth-first from right to left.
    stack_.push_back({page.right_child(), depth, in_order ? lower : frame.lower, frame.upper});
  }

  void remember_branch(PageId id, const Page& page, const std::vector<BranchCellRef>& cells) {
    DigestState::Entry entry;
    entry.stored = page.subtree_digest();
    for (const BranchCellRef& cell : cells) entry.children.push_back(cell.child);
    if (page.right_child() != kInvalidPageId) entry.children.push_back(page.right_child());
    // A branch enters the list before its children do, so reading the list backwards meets
    // children before their parent.
    digests_.visit_list.push_back(id);
    digests_.entries.insert_or_assign(id, std::move(entry));
  }

  Result<void, StorageError> leaf(const WalkFrame& frame, const Page& page) {
    LeafLayout layout = check_leaf_layout(page);
    if (auto* reason = std::get_if<std::string>(&layout)) {
      ctx_.record(I::MalformedPage{frame.page, std::move(*reason)});
      return {};
    }
    const auto& cells = std::get<std::vector<LeafCellRef>>(layout);
    // The strict comparison keeps the first leaf met at the greatest depth.
    if (!summary_.deepest || frame.depth > summary_.deepest->depth) {
      summary_.deepest = DeepestLeaf{frame.page, frame.depth};
    }
    std::vector<std::span<const std::uint8_t>> keys;
    for (const LeafCellRef& cell : cells) keys.push_back(cell.key(page));
    // The result is not needed: a leaf passes no bounds on, and its cells are checked further
    // whatever the keys look like.
    check_keys(ctx_, frame.page, keys, frame.lower, frame.upper);
    std::vector<MerkleHash> payloads;
    bool all_payloads = true;
    for (std::size_t i = 0; i < cells.size(); ++i) {
      if (cells[i].value_type != ValueType::Overflow) continue;
      const std::optional<MerkleHash> payload =
          ORV_TRY(check_overflow_chain(ctx_, frame.page, page, i, cells[i]));
      if (payload) {
        payloads.push_back(*payload);
      } else {
        // The loop goes on so that the remaining chains are still checked, but the leaf gets no
        // digest entry: its digest needs the payload of every overflow cell, in cell order.
        all_payloads = false;
      }
    }
    if (ctx_.digests_verified && all_payloads) {
      DigestState::Entry entry;
      entry.leaf = true;
      entry.recomputed = recompute_leaf_digest(page, cells, payloads);
      entry.stored = page.subtree_digest();
      digests_.visit_list.push_back(frame.page);
      digests_.entries.insert_or_assign(frame.page, std::move(entry));
    }
    // Cells count even when their keys or overflow chains had issues; only a malformed layout
    // keeps them out.
    summary_.entries += cells.size();
    // The callback must not keep the page reference, which is held only for this step.
    if (options_.on_leaf) options_.on_leaf(frame.page, page, cells);
    return {};
  }

  IntegrityWalkContext& ctx_;
  const TreeWalkOptions& options_;
  std::vector<WalkFrame> stack_;
  DigestState digests_;
  TreeSummary summary_;
};

}  // namespace

// Each call starts with a fresh stack and summary. What carries over between trees is in ctx, so a
// page already reached by an earlier tree is recorded as a duplicate here.
Result<TreeSummary, StorageError> check_tree(IntegrityWalkContext& ctx, PageId root,
                                             const TreeWalkOptions& options) {
  return TreeWalk(ctx, options).run(root);
}

}  // namespace orvanta
