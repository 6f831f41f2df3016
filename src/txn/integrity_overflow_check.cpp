// The integrity walk's check of one overflow chain: it records what is wrong
// and follows the chain as far as it can; a cycle ends at the visited set.
#include "common/endian.h"
#include "page/page.h"
#include "txn/integrity_walk.h"
#include "txn/merkle_digest.h"
#include "txn/overflow_digest.h"

namespace orvanta {
namespace {

using I = IntegrityIssue;

std::uint64_t overflow_pages_allowed(std::uint32_t length) {
  if (length == 0) return 1;
  return (std::uint64_t{length} + kOverflowPageCapacity - 1) / kOverflowPageCapacity;
}

// What following the chain found.
struct ChainWalk {
  PageId first = 0;
  std::uint64_t allowed = 0;  // pages the declared length may use
  std::uint64_t count = 0;    // pages met so far
  bool abandoned = false;     // a page declared too much data: no total, no digest
  std::uint64_t total = 0;
  MerkleHash stored{};
};

// Checks chain page `id` and takes its data; returns the next link, or none
// when the chain is broken here.
std::optional<PageId> accept_chain_page(IntegrityWalkContext& ctx, PageId id, ChainWalk& walk,
                                        OverflowDigest& digest) {
  ++walk.count;
  if (id >= ctx.high_water_mark) {
    ctx.record(I::ReachablePageOutOfBounds{id, ctx.high_water_mark});
    return std::nullopt;
  }
  if (!ctx.visited.insert(id).second) {
    ctx.record(I::DuplicatePageRef{id});
    return std::nullopt;
  }
  const SharedPage page = read_checked_page(ctx, id);
  if (!page) return std::nullopt;
  if (page->page_type() != PageType::Overflow) {
    ctx.record(I::InvalidPageType{id, std::string(kOverflowPageTypeName)});
    return std::nullopt;
  }
  if (walk.count == 1) walk.stored = page->subtree_digest();
  if (walk.count == walk.allowed + 1) {
    ctx.record(I::OverflowChainPageCountOutOfBounds{walk.first, walk.count, walk.allowed});
  }
  const std::uint32_t data = load_u32_le(page->data() + kOverflowDataLengthOffset);
  if (data > kOverflowPageCapacity) {
    ctx.record(I::OverflowPageDataLengthOutOfBounds{id, data, kIssueMaxOverflowPageData});
    walk.abandoned = true;
  } else if (!walk.abandoned) {
    walk.total += data;
    digest.update({page->data() + kOverflowDataOffset, data});
  }
  return page->next_page();
}

}  // namespace

Result<std::optional<MerkleHash>, StorageError> check_overflow_chain(IntegrityWalkContext& ctx,
                                                                    PageId leaf_id,
                                                                    const Page& leaf,
                                                                    std::size_t index,
                                                                    const LeafCellRef& cell) {
  if (cell.value_length != kOverflowRefSize) {
    ctx.record(I::MalformedOverflowReference{leaf_id, index, cell.value_length});
    return std::nullopt;
  }
  const std::uint8_t* ref = leaf.data() + cell.value_offset;
  const std::uint32_t length = load_u32_le(ref + 4);
  if (length > kMaxOverflowLength) {
    ctx.record(I::OverflowLengthOutOfBounds{leaf_id, index, length, kIssueMaxOverflowLength});
  }
  ChainWalk walk;
  walk.first = load_u32_le(ref);
  walk.allowed = overflow_pages_allowed(length);
  OverflowDigest digest(length);
  for (PageId id = walk.first; id != 0;) {
    if (ctx.cancelled()) return std::unexpected(StorageError::Interrupted{});
    const std::optional<PageId> next = accept_chain_page(ctx, id, walk, digest);
    if (!next) return std::nullopt;  // broken: no length or digest comparison
    id = *next;
  }
  if (!walk.abandoned && walk.total != length) {
    ctx.record(I::OverflowChainLengthMismatch{walk.first, length, walk.total});
  }
  if (ctx.cancelled()) return std::unexpected(StorageError::Interrupted{});
  if (walk.abandoned) return std::nullopt;
  const MerkleHash computed = digest.finish();
  if (is_zero_digest(walk.stored) && !ctx.keeps_digests) return std::nullopt;
  if (computed != walk.stored) {
    ctx.record(I::OverflowDigestMismatch{walk.first, walk.stored, computed});
  }
  return computed;
}

}  // namespace orvanta
