// Compaction's digest pass: the subtree digest of every branch and leaf to be
// copied and the payload digest of every chain, recomputed from the data.
// Post-order with an explicit stack, so a deep tree costs no call stack.
#include "txn/compaction_digests.h"

#include <unordered_set>

#include "common/endian.h"

#include "txn/recomputed_digest.h"

namespace orvanta {
namespace {

StorageError digests_corrupt() { return StorageError::DatabaseCorrupted{}; }

struct DigestFrame {
  PageId id;
  std::vector<PageId> children;  // branches: children in child order
  std::size_t next = 0;          // the next child to descend into
};

class DigestPass {
 public:
  DigestPass(const VerifiedSource& source, CompactionState& state)
      : source_(source), state_(state) {}

  Result<void, StorageError> run(PageId root) {
    if (state_.subtree_digests.count(root) != 0) return {};
    ORV_CHECK(enter(root));
    while (!stack_.empty()) {
      DigestFrame& top = stack_.back();
      if (top.next < top.children.size()) {
        const PageId child = top.children[top.next++];
        if (state_.subtree_digests.count(child) == 0) ORV_CHECK(enter(child));
        continue;
      }
      std::vector<MerkleHash> children;
      children.reserve(top.children.size());
      for (PageId child : top.children) children.push_back(state_.subtree_digests.at(child));
      finish(top.id, recompute_branch_digest(children));
    }
    return {};
  }

 private:
  // Reads page `id`: a leaf is finished at once, a branch is pushed.
  Result<void, StorageError> enter(PageId id) {
    if (!in_progress_.insert(id).second) return std::unexpected(digests_corrupt());
    SharedPage page = ORV_TRY(read_source_page(source_, id));
    switch (page->page_type()) {
      case PageType::Branch: {
        const std::vector<BranchCellRef> cells = ORV_TRY(decode_branch_cells(*page));
        DigestFrame frame{id, {}, 0};
        for (const BranchCellRef& cell : cells) frame.children.push_back(cell.child);
        if (page->right_child() == kInvalidPageId) return std::unexpected(digests_corrupt());
        frame.children.push_back(page->right_child());
        stack_.push_back(std::move(frame));
        return {};
      }
      case PageType::Leaf:
        if (state_.tree_leaves.count(id) != 0) ORV_CHECK(rewrite_page(state_, id, *page));
        finish(id, ORV_TRY(leaf_digest_with_chains(id, *page)));
        return {};
      default:
        return std::unexpected(
            StorageError::InvalidPageType{id, static_cast<std::uint16_t>(page->page_type())});
    }
  }

  Result<MerkleHash, StorageError> leaf_digest_with_chains(PageId id, const Page& leaf) {
    const std::vector<LeafCellRef> cells = ORV_TRY(decode_leaf_cells(leaf));
    std::vector<MerkleHash> payloads;
    for (const LeafCellRef& cell : cells) {
      if (cell.value_type != ValueType::Overflow) continue;
      const MerkleHash payload = ORV_TRY(verify_overflow_chain(source_, id, leaf, cell, nullptr));
      payloads.push_back(payload);
      state_.payload_digests.insert_or_assign(load_first_page(leaf, cell), payload);
    }
    return recompute_leaf_digest(leaf, cells, payloads);
  }

  // The chain head named by an overflow reference. A catalog leaf rewritten
  // above holds no overflow cells, so ids here are the source's.
  static PageId load_first_page(const Page& leaf, const LeafCellRef& cell) {
    return load_u32_le(leaf.data() + cell.value_offset);
  }

  void finish(PageId id, const MerkleHash& digest) {
    in_progress_.erase(id);
    state_.subtree_digests.insert_or_assign(id, digest);
    if (!stack_.empty() && stack_.back().id == id) stack_.pop_back();
  }

  const VerifiedSource& source_;
  CompactionState& state_;
  std::vector<DigestFrame> stack_;
  std::unordered_set<PageId, PageIdHash> in_progress_;
};

}  // namespace

Result<void, StorageError> compute_subtree_digest(const VerifiedSource& source,
                                                  CompactionState& state, PageId root) {
  return DigestPass(source, state).run(root);
}

}  // namespace orvanta
