// Verified tree walks (transaction layer): the reads and checks that compaction
// and backup run over every page the committed state reaches before they copy
// anything. Pages are read straight from the file through the page I/O and the
// page cipher, never through the page cache, so a walk over the whole
// database leaves the readers' working set alone.
//
// Each page read is proven sound: id below the snapshot's high-water mark
// (PageOutOfBounds), MAC (PageTampered), checksum (ChecksumMismatch) and its
// own stored id (DatabaseCorrupted). Cells are decoded with bounds checks only
// (DatabaseCorrupted without detail); key order and free_space are not
// checked here. Every overflow chain is followed to its end and its length and
// payload digest are recomputed.
//
// The caller holds the manager's writer flag for the whole run, so the file
// cannot change under a walk. The first failure ends an operation and is
// returned unchanged.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <unordered_set>
#include <utility>
#include <vector>

#include "buffer/page_id_hash.h"
#include "buffer/shared_page.h"
#include "common/page_id.h"
#include "common/result.h"
#include "common/storage_error.h"
#include "page/page.h"

namespace orvanta {

class PageIo;
class PageCipher;

using PageIdSet = std::unordered_set<PageId, PageIdHash>;

// Where verified pages come from: the source's page I/O and cipher, and the
// snapshot's high-water mark as the bound of every page id.
struct VerifiedSource {
  PageIo& io;
  const PageCipher& cipher;
  std::uint32_t bound;
};

// A branch cell as decoded: its child and the body offset of the cell (the
// child is the cell's first four bytes).
struct BranchCellRef {
  PageId child = 0;
  std::uint16_t offset = 0;
};

// A leaf cell as decoded: body offsets and lengths of its key and value.
struct LeafCellRef {
  std::uint16_t offset = 0;        // the cell itself
  std::uint16_t key_offset = 0;
  std::uint16_t key_length = 0;
  ValueType value_type = ValueType::Inline;
  std::uint16_t value_offset = 0;
  std::uint32_t value_length = 0;

  std::span<const std::uint8_t> key(const Page& page) const noexcept {
    return {page.data() + key_offset, key_length};
  }
  std::span<const std::uint8_t> value(const Page& page) const noexcept {
    return {page.data() + value_offset, value_length};
  }
};

// Read, authenticate, decrypt and check page `id` against `source.bound`.
Result<SharedPage, StorageError> read_source_page(const VerifiedSource& source, PageId id);

// Checked decoding of the slot array and of the cells in slot order.
Result<std::vector<std::uint16_t>, StorageError> decode_slots(const Page& page);
Result<std::vector<BranchCellRef>, StorageError> decode_branch_cells(const Page& page);
Result<std::vector<LeafCellRef>, StorageError> decode_leaf_cells(const Page& page);

// Runs for each accepted page of a chain, in chain order.
using ChainPageHook = std::function<Result<void, StorageError>(PageId)>;

// Follows the chain of the Overflow cell `cell` of leaf `leaf` (page id
// `leaf_id`) and returns its recomputed payload digest. An all-zero stored
// digest on the head is accepted; any other stored digest must match.
Result<MerkleHash, StorageError> verify_overflow_chain(const VerifiedSource& source,
                                                       PageId leaf_id, const Page& leaf,
                                                       const LeafCellRef& cell,
                                                       const ChainPageHook& hook);

// Whether the caller already took a page (the walk's shared set), and the
// caller's action on a page it now takes.
using PageTaken = std::function<bool(PageId)>;
using PageVisit = std::function<Result<void, StorageError>(PageId)>;

// Visits every page of the tree at `root` that `taken` does not already hold,
// depth-first pre-order from the right (a branch, its right child's subtree,
// then its cells' children from the last to the first), each chain page right
// after its leaf. A page already taken is skipped with its subtree. A page
// met twice inside the one walk is DatabaseCorrupted; an overflow page met
// twice is CorruptOverflowChain.
Result<void, StorageError> verified_tree_walk(const VerifiedSource& source, PageId root,
                                              const PageTaken& taken, const PageVisit& visit);

// The (name hash, table root) of every descriptor in the named-table tree at
// `root`, leaves from the right-most to the left-most and each leaf's tables
// in key order. Every page of the tree joins `shared`; a page already there is
// DatabaseCorrupted. Two names with one hash are NamedTableHashCollision.
Result<std::vector<std::pair<std::uint32_t, PageId>>, StorageError> collect_named_table_roots(
    const VerifiedSource& source, PageId root, PageIdSet& shared);

// Adds the leaf page ids of the named-table tree at `root` to `leaves`.
Result<void, StorageError> collect_named_table_leaves(const VerifiedSource& source, PageId root,
                                                      PageIdSet& leaves);

}  // namespace orvanta
