// The deferred-free state: its index, and reading a chain from the file.
#include "txn/pending_free.h"

#include <unordered_set>

#include "common/endian.h"
#include "common/internal_error.h"
#include "io/commit_slot.h"
#include "page/page.h"

namespace orvanta {
namespace {

using PageSet = std::unordered_set<PageId, PageIdHash>;

std::unexpected<StorageError> corrupted() {
  return std::unexpected(StorageError(StorageError::DatabaseCorrupted{}));
}

// The entries of one chain page, validated against the base slot.
Result<PendingFreeChainPage, StorageError> read_chain_page(const Page& page, PageId id,
                                                           const CommitSlot& base,
                                                           PageSet& listed) {
  // The count comes from the file, so it is bounded before it sizes the reserve and the loop. With
  // at most 674 entries the last read ends at byte 68 + 674 * 12 = 8156, inside the 8160-byte
  // body.
  const std::uint32_t count = load_u32_le(page.data() + kPendingFreeCountOffset);
  if (count > kPendingFreePerPage) return corrupted();
  PendingFreeChainPage out{id, page.txn_id(), page.next_page(), {}};
  out.entries.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t* at =
        page.data() + kPendingFreeEntriesOffset + std::size_t{i} * kPendingFreeEntrySize;
    const PageId listed_id = load_u32_le(at);
    const std::uint64_t freed_by = load_u64_le(at + 4);
    // A freeing id equal to base.txn_id is valid, since the slot's own commit lists the pages it
    // freed. The insert comes last and also rejects duplicates across pages, because the caller
    // passes the same set for the whole chain.
    if (listed_id == kInvalidPageId || listed_id >= base.high_water_mark || freed_by == 0 ||
        freed_by > base.txn_id || !listed.insert(listed_id).second) {
      return corrupted();
    }
    // The page format has no released flag, so an entry that was released in memory reads back as
    // an ordinary one under the id of the commit that released it.
    out.entries.push_back(PendingFreeEntry{listed_id, freed_by, false});
  }
  return out;
}

}  // namespace

bool PendingFreeState::belongs_to(const CommitSlot& slot) const noexcept {
  return head == slot.pending_free_head && high_water_mark == slot.high_water_mark &&
         txn_id == slot.txn_id;
}

bool PendingFreeState::in_head(PageId page) const {
  // front() on an empty deque is undefined, so this check must come first.
  if (chain.empty()) return false;
  auto it = index.find(page);
  return it != index.end() && it->second.chain_page == chain.front().id;
}

std::vector<PendingFreeEntry> PendingFreeState::entries() const {
  std::vector<PendingFreeEntry> out;
  out.reserve(index.size());
  for (const PendingFreeChainPage& page : chain) {
    out.insert(out.end(), page.entries.begin(), page.entries.end());
  }
  return out;
}

std::vector<PageId> PendingFreeState::chain_ids() const {
  std::vector<PageId> out;
  out.reserve(chain.size());
  for (const PendingFreeChainPage& page : chain) out.push_back(page.id);
  return out;
}

// Enters each entry of the page in the index and in the one set that matches its flag. The set
// keys start with the freeing id, so both sets iterate from the oldest freeing transaction to the
// newest.
void PendingFreeState::index_page(const PendingFreeChainPage& page, std::int64_t rank) {
  for (std::size_t i = 0; i < page.entries.size(); ++i) {
    const PendingFreeEntry& e = page.entries[i];
    const bool fresh =
        index.emplace(e.page, PendingFreeListed{e.freed_by, page.id, rank,
                                                static_cast<std::uint32_t>(i), e.released})
            .second;
    // emplace leaves an existing listing untouched, so a duplicate shows up here rather than
    // silently replacing the first one.
    if (!fresh) unreachable("pending-free page listed twice in memory");
    (e.released ? released : held).emplace(e.freed_by, e.page);
  }
}

void PendingFreeState::append_page(PendingFreeChainPage page) {
  // The rank is computed before the push, while chain.size() is still the new page's position:
  // with head_rank -1 and three pages it gets rank 2.
  index_page(page, head_rank + static_cast<std::int64_t>(chain.size()));
  chain.push_back(std::move(page));
}

void PendingFreeState::forget(PageId page) {
  auto it = index.find(page);
  if (it == index.end()) return;
  (it->second.released ? released : held).erase(Key{it->second.freed_by, page});
  // Erased last, because the set key above is built from the freeing id that this iterator points
  // to.
  index.erase(it);
}

void PendingFreeState::replace_head(std::vector<PendingFreeChainPage> pages) {
  if (!chain.empty()) {
    // The old listings must go before the new pages are indexed, since entries carried over into
    // those pages would otherwise count as listed twice.
    for (const PendingFreeEntry& e : chain.front().entries) forget(e.page);
    chain.pop_front();
    ++head_rank;
  }
  // Walks backwards so that pages[0] ends up as the head. Replacing a head of rank 0 by two pages
  // first raises head_rank to 1, then gives pages[1] rank 0 and pages[0] rank -1, while the old
  // second page keeps rank 1.
  for (std::size_t i = pages.size(); i-- > 0;) {
    --head_rank;
    index_page(pages[i], head_rank);
    chain.push_front(std::move(pages[i]));
  }
}

Result<PendingFreeState, StorageError> load_pending_free(const CommitSlot& base,
                                                         const ChainPageFetch& fetch) {
  PendingFreeState state;
  state.txn_id = base.txn_id;
  state.high_water_mark = base.high_water_mark;
  state.head = base.pending_free_head;
  PageSet chain;
  PageSet listed;
  for (PageId id = base.pending_free_head; id != kInvalidPageId;) {
    // A page met twice means the links form a cycle, and failing here is what ends the loop.
    if (!chain.insert(id).second) return corrupted();
    if (id >= base.high_water_mark) return std::unexpected(StorageError::PageOutOfBounds{id});
    const SharedPage page = ORV_TRY(fetch(id));
    if (page->txn_id() > base.txn_id || page->page_id() != id) return corrupted();
    if (page->page_type() != PageType::PendingFree) {
      return std::unexpected(
          StorageError::InvalidPageType{id, static_cast<std::uint16_t>(page->page_type())});
    }
    PendingFreeChainPage read = ORV_TRY(read_chain_page(*page, id, base, listed));
    // The link is read before the record is moved into the state.
    id = read.next;
    state.append_page(std::move(read));
  }
  // Checked only after the walk, because an entry may name a chain page that is reached later.
  for (PageId id : chain) {
    if (listed.count(id) != 0) return corrupted();
  }
  return state;
}

FreeChunkList reusable_after_load(const PendingFreeState& state) {
  std::vector<PageId> ids;
  for (const PendingFreeChainPage& page : state.chain) {
    for (const PendingFreeEntry& e : page.entries) {
      // For a slot of transaction 9, a page freed by 8 is returned and one freed by 9 is held
      // back.
      if (!e.released && e.freed_by < state.txn_id) ids.push_back(e.page);
    }
  }
  return FreeChunkList::from_ids(ids);
}

}  // namespace orvanta
