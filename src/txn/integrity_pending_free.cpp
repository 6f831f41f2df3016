// The integrity check of the pending-free chain of one commit slot (chain
// page layout in pending_free.h).
#include <algorithm>
#include <unordered_map>

#include "buffer/page_id_hash.h"
#include "common/endian.h"
#include "page/page.h"
#include "txn/integrity_phases.h"
#include "txn/integrity_walk.h"
#include "txn/pending_free.h"

namespace orvanta {
namespace {

using I = IntegrityIssue;

// Listed page -> the chain page that listed it first.
using ListedPages = std::unordered_map<PageId, PageId, PageIdHash>;

// Ended covers the regular end of the chain and also a stop at a faulty page; the entries gathered
// so far are still compared with the visited pages. Unreadable skips that comparison.
enum class ChainEnd { Next, Ended, Unreadable };

// The caller must have limited count to kPendingFreePerPage, since the entry offsets are not
// tested here.
Result<void, StorageError> check_entries(IntegrityWalkContext& ctx, PageId id, const Page& page,
                                         std::uint32_t count, ListedPages& listed) {
  for (std::uint32_t k = 0; k < count; ++k) {
    if (ctx.cancelled()) return std::unexpected(StorageError::Interrupted{});
    const std::uint8_t* entry =
        page.data() + kPendingFreeEntriesOffset + kPendingFreeEntrySize * k;
    const PageId listed_page = load_u32_le(entry);
    const std::uint64_t freed_by = load_u64_le(entry + 4);
    // The tests on an entry are independent: one entry can yield several issues, and an
    // out-of-bounds page is still added to the list.
    if (listed_page >= ctx.high_water_mark) {
      ctx.record(I::PendingFreeEntryOutOfBounds{id, k, listed_page, ctx.high_water_mark});
    }
    // With a commit transaction of 40, the values 1 to 40 pass, while 0 and 41 are recorded.
    if (freed_by == 0 || freed_by > ctx.commit_txn) {
      ctx.record(I::PendingFreeTransactionOutOfBounds{id, k, freed_by, ctx.commit_txn});
    }
    // try_emplace leaves an existing entry alone, so a page listed three times gives two issues,
    // both naming the chain page that listed it first.
    const auto [it, fresh] = listed.try_emplace(listed_page, id);
    if (!fresh) ctx.record(I::DuplicatePendingFreeEntry{listed_page, it->second, id});
  }
  return {};
}

// Checks chain page `id`; on ChainEnd::Next, `next` holds the following page.
Result<ChainEnd, StorageError> check_chain_page(IntegrityWalkContext& ctx, PageId id,
                                                ListedPages& listed, PageId& next) {
  if (id >= ctx.high_water_mark) {
    ctx.record(I::PendingFreePageOutOfBounds{id, ctx.high_water_mark});
    return ChainEnd::Ended;
  }
  // The set is shared with the tree walks, so this ends a cycle in the chain and also catches a
  // chain page that a tree already uses.
  if (!ctx.visited.insert(id).second) {
    ctx.record(I::DuplicatePageRef{id});
    return ChainEnd::Ended;
  }
  const SharedPage page = read_checked_page(ctx, id);
  if (!page) return ChainEnd::Unreadable;
  if (page->page_type() != PageType::PendingFree) {
    ctx.record(I::InvalidPageType{id, std::string(kPendingFreePageTypeName)});
    return ChainEnd::Ended;
  }
  const std::uint32_t count = load_u32_le(page->data() + kPendingFreeCountOffset);
  if (count > kPendingFreePerPage) {
    ctx.record(I::PendingFreeEntryCountOutOfBounds{id, count, kIssueMaxPendingFreeEntries});
    return ChainEnd::Ended;
  }
  ORV_CHECK(check_entries(ctx, id, *page, count, listed));
  next = page->next_page();
  return next == kInvalidPageId ? ChainEnd::Ended : ChainEnd::Next;
}

}  // namespace

// Run this after the tree walks of the slot, because the final comparison relies on the visited
// set they fill. The head must not be kInvalidPageId: only links read from a page are tested for
// the end of the chain.
Result<void, StorageError> check_pending_free_chain(IntegrityWalkContext& ctx, PageId head) {
  ListedPages listed;
  ChainEnd end = ChainEnd::Next;
  for (PageId id = head; end == ChainEnd::Next;) {
    if (ctx.cancelled()) return std::unexpected(StorageError::Interrupted{});
    // The same variable is passed by value as the page to check and by reference as the next link,
    // so storing the link does not disturb the call in progress.
    end = ORV_TRY(check_chain_page(ctx, id, listed, id));
  }
  if (end == ChainEnd::Unreadable) return {};
  std::vector<PageId> reachable;
  for (const auto& [page, chain_page] : listed) {
    // Chain pages are in the visited set too, so an entry that lists a page of this chain is also
    // reported.
    if (ctx.visited.count(page) != 0) reachable.push_back(page);
  }
  std::sort(reachable.begin(), reachable.end());  // a stable report
  for (PageId page : reachable) ctx.record(I::PendingFreeEntryStillReachable{page});
  return {};
}

}  // namespace orvanta
