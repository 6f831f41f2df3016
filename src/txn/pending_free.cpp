#include "txn/pending_free.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "buffer/page_id_hash.h"
#include "buffer/page_map.h"
#include "buffer/write_context.h"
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

std::size_t pages_for(std::size_t n) {
  return (n + kPendingFreePerPage - 1) / kPendingFreePerPage;
}

// The entries of one chain page, validated against the base slot.
Result<void, StorageError> read_chain_page(const Page& page, const CommitSlot& base,
                                           PageSet& listed, PendingFreeState& state) {
  const std::uint32_t count = load_u32_le(page.data() + kPendingFreeCountOffset);
  if (count > kPendingFreePerPage) return corrupted();
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t* at =
        page.data() + kPendingFreeEntriesOffset + std::size_t{i} * kPendingFreeEntrySize;
    const PageId id = load_u32_le(at);
    const std::uint64_t freed_by = load_u64_le(at + 4);
    if (id == kInvalidPageId || id >= base.high_water_mark || freed_by == 0 ||
        freed_by > base.txn_id || !listed.insert(id).second) {
      return corrupted();
    }
    state.entries.push_back(PendingFreeEntry{id, freed_by, false});
  }
  return {};
}

// The pages of D and R, checked against the list before anything changes.
struct Changes {
  std::vector<PageId> freed;   // D, in freeing order
  PageSet reused;              // R: allocated pages below the base high-water mark
};

Result<void, StorageError> check_changes(const PendingFreeState& state, const WriteContext& ctx,
                                         const Changes& changes,
                                         const std::unordered_map<PageId, std::size_t,
                                                                  PageIdHash>& index) {
  for (PageId id : changes.reused) {
    if (index.count(id) == 0) return corrupted();
  }
  const PageSet chain(state.chain.begin(), state.chain.end());
  PageSet seen;
  for (PageId id : changes.freed) {
    if (id == kInvalidPageId || id >= ctx.allocator.high_water_mark) return corrupted();
    if (!seen.insert(id).second || chain.count(id) != 0) return corrupted();
    if (index.count(id) != 0 && changes.reused.count(id) == 0) return corrupted();
  }
  return {};
}

bool reusable(const PendingFreeEntry& e, std::uint64_t txn_id, std::uint64_t oldest) {
  return e.freed_by < txn_id && (e.released || e.freed_by <= oldest);
}

FreeChunkList ready_list(std::span<const PendingFreeEntry> entries, std::uint64_t txn_id,
                         std::uint64_t oldest) {
  std::vector<PageId> ids;
  for (const PendingFreeEntry& e : entries) {
    if (reusable(e, txn_id, oldest)) ids.push_back(e.page);
  }
  return PageAllocator::push_free_chunk(ids);
}

// Chooses the chain pages of a rewritten list of `total` entries: first pages
// from the ready list (each leaves `remaining`), giving back what became one
// too many, then fresh pages above the high-water mark.
Result<std::vector<PageId>, StorageError> choose_chain_pages(
    WriteContext& ctx, std::vector<PendingFreeEntry>& remaining, std::size_t total) {
  std::unordered_map<PageId, std::size_t, PageIdHash> at;
  for (std::size_t i = 0; i < remaining.size(); ++i) at.emplace(remaining[i].page, i);
  std::vector<PageId> chosen;
  std::unordered_map<PageId, PendingFreeEntry, PageIdHash> taken;
  while (total > 0 && chosen.size() < pages_for(total)) {
    const std::optional<PageId> id = PageAllocator::pop_ready(ctx.allocator.ready);
    if (!id) break;
    auto it = at.find(*id);
    if (it == at.end() || taken.count(*id) != 0) return corrupted();
    taken.emplace(*id, remaining[it->second]);
    chosen.push_back(*id);
    --total;
  }
  while (chosen.size() > pages_for(total)) {
    const PageId back = chosen.back();
    chosen.pop_back();
    taken.erase(back);
    PageAllocator::push_free_page(ctx.allocator.ready, back);
    ++total;
  }
  while (chosen.size() < pages_for(total)) {
    chosen.push_back(ORV_TRY(ctx.allocate()));
  }
  std::erase_if(remaining,
                [&](const PendingFreeEntry& e) { return taken.count(e.page) != 0; });
  return chosen;
}

}  // namespace

bool PendingFreeState::belongs_to(const CommitSlot& slot) const noexcept {
  return head == slot.pending_free_head && high_water_mark == slot.high_water_mark &&
         txn_id == slot.txn_id;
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
    if (!chain.insert(id).second) return corrupted();
    if (id >= base.high_water_mark) return std::unexpected(StorageError::PageOutOfBounds{id});
    const SharedPage page = ORV_TRY(fetch(id));
    if (page->txn_id() > base.txn_id || page->page_id() != id) return corrupted();
    if (page->page_type() != PageType::PendingFree) {
      return std::unexpected(
          StorageError::InvalidPageType{id, static_cast<std::uint16_t>(page->page_type())});
    }
    ORV_CHECK(read_chain_page(*page, base, listed, state));
    state.chain.push_back(id);
    id = page->next_page();
  }
  for (PageId id : state.chain) {
    if (listed.count(id) != 0) return corrupted();
  }
  return state;
}

std::vector<std::size_t> pending_free_layout(std::size_t n, std::size_t pages, std::size_t front) {
  std::vector<std::size_t> out;
  if (n == 0) return out;
  if (pages == 1) return {n};
  const std::size_t first =
      std::max((n - 1) % kPendingFreePerPage + 1, std::min(front, kPendingFreePerPage));
  out.push_back(first);
  for (std::size_t left = n - first; left > 0;) {
    const std::size_t take = std::min(left, kPendingFreePerPage);
    out.push_back(take);
    left -= take;
  }
  if (out.size() != pages) unreachable("pending-free chain has the wrong number of pages");
  return out;
}

void write_pending_free_chain(PageMap& pages, std::uint64_t txn_id,
                              std::span<const PendingFreeEntry> entries,
                              std::span<const PageId> chain, PageId tail, std::size_t front) {
  const std::vector<std::size_t> layout = pending_free_layout(entries.size(), chain.size(), front);
  std::size_t next_entry = 0;
  for (std::size_t p = 0; p < layout.size(); ++p) {
    auto page = std::make_shared<Page>(Page::create(chain[p], PageType::PendingFree, txn_id));
    page->set_next_page(p + 1 < layout.size() ? chain[p + 1] : tail);
    store_u32_le(page->data() + kPendingFreeCountOffset, static_cast<std::uint32_t>(layout[p]));
    for (std::size_t i = 0; i < layout[p]; ++i) {
      const PendingFreeEntry& e = entries[next_entry++];
      std::uint8_t* at = page->data() + kPendingFreeEntriesOffset + i * kPendingFreeEntrySize;
      store_u32_le(at, e.page);
      store_u64_le(at + 4, e.freed_by);
    }
    pages.insert(chain[p], std::move(page));
  }
}

Result<PendingFreePlan, StorageError> plan_pending_free(PendingFreeState state, WriteContext& ctx,
                                                        const CommitSlot& base,
                                                        std::uint64_t txn_id,
                                                        std::uint64_t oldest) {
  if (!state.belongs_to(base) || txn_id == 0 || txn_id <= state.txn_id ||
      ctx.allocator.high_water_mark < state.high_water_mark) {
    return corrupted();
  }
  Changes changes;
  changes.freed = ctx.freed_pages;
  for (PageId id : ctx.allocated_pages) {
    if (id < base.high_water_mark) changes.reused.insert(id);
  }
  std::unordered_map<PageId, std::size_t, PageIdHash> index;
  for (std::size_t i = 0; i < state.entries.size(); ++i) index.emplace(state.entries[i].page, i);
  ORV_CHECK(check_changes(state, ctx, changes, index));
  for (PageId id : changes.freed) ctx.pages.remove(id);
  ctx.allocated_pages.clear();

  PendingFreePlan plan;
  if (changes.freed.empty() && changes.reused.empty()) {
    plan.next_ready = ready_list(state.entries, txn_id, oldest);
    plan.head = state.head;
    plan.state = std::move(state);
    plan.state.txn_id = txn_id;
    plan.state.high_water_mark = ctx.allocator.high_water_mark;
    return plan;
  }

  // Full rewrite: the old chain pages join the list as released entries.
  std::vector<PendingFreeEntry> remaining;
  remaining.reserve(state.entries.size());
  for (const PendingFreeEntry& e : state.entries) {
    if (changes.reused.count(e.page) == 0) remaining.push_back(e);
  }
  const std::size_t total = state.chain.size() + remaining.size() + changes.freed.size();
  const std::vector<PageId> chain = ORV_TRY(choose_chain_pages(ctx, remaining, total));

  std::vector<PendingFreeEntry> list;
  list.reserve(total);
  for (PageId id : state.chain) list.push_back(PendingFreeEntry{id, txn_id, true});
  for (const PendingFreeEntry& e : remaining) {
    if (reusable(e, txn_id, oldest)) list.push_back(e);
  }
  const std::size_t front = list.size();
  for (PageId id : changes.freed) list.push_back(PendingFreeEntry{id, txn_id, false});
  for (const PendingFreeEntry& e : remaining) {
    if (!reusable(e, txn_id, oldest)) list.push_back(e);
  }
  if (pages_for(list.size()) != chain.size()) {
    unreachable("pending-free chain pages do not match the list");
  }
  write_pending_free_chain(ctx.pages, txn_id, list, chain, kInvalidPageId, front);

  plan.next_ready = ready_list(std::span(list).subspan(state.chain.size(),
                                                       front - state.chain.size()),
                               txn_id, oldest);
  plan.head = chain.empty() ? kInvalidPageId : chain.front();
  plan.state.txn_id = txn_id;
  plan.state.high_water_mark = ctx.allocator.high_water_mark;
  plan.state.head = plan.head;
  plan.state.chain = chain;
  plan.state.entries = std::move(list);
  return plan;
}

}  // namespace orvanta
