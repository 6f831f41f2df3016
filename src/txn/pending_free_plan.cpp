// Planning the deferred-free list of one commit: checks, the choice between
// keeping the chain, replacing its head page and rewriting it whole, and the
// new state with the next ready list.
#include <algorithm>
#include <limits>
#include <optional>

#include "buffer/page_map.h"
#include "buffer/write_context.h"
#include "common/internal_error.h"
#include "io/commit_slot.h"
#include "page/page_format.h"
#include "txn/pending_free.h"
#include "txn/pending_free_ready.h"

namespace orvanta {
namespace {

using PageSet = PendingFreePageSet;

std::unexpected<StorageError> plan_corrupted() {
  return std::unexpected(StorageError(StorageError::DatabaseCorrupted{}));
}

std::size_t pending_pages_for(std::size_t n) {
  return (n + kPendingFreePerPage - 1) / kPendingFreePerPage;
}

// What the committing transaction changed: D, the pages it freed, in freeing
// order, and R, the listed pages it allocated again.
struct Changes {
  std::vector<PageId> freed;
  PageSet reused;
};

Result<void, StorageError> check_freed(const PendingFreeState& state, const WriteContext& ctx,
                                       const Changes& changes) {
  const std::vector<PageId> chain = state.chain_ids();
  const PageSet chain_set(chain.begin(), chain.end());
  PageSet seen;
  for (PageId id : changes.freed) {
    if (id == kInvalidPageId || id >= ctx.allocator.high_water_mark) return plan_corrupted();
    if (!seen.insert(id).second || chain_set.count(id) != 0) return plan_corrupted();
    if (state.index.count(id) != 0 && changes.reused.count(id) == 0) return plan_corrupted();
  }
  return {};
}

enum class Shape { Unchanged, HeadRecycled, HeadNewPages, FullRewrite };

Shape choose_shape(const PendingFreeState& state, const WriteContext& ctx,
                   const Changes& changes) {
  const bool ready_empty = ctx.allocator.ready.empty();
  if (changes.reused.empty()) {
    if (changes.freed.empty()) return Shape::Unchanged;
    return ready_empty ? Shape::HeadNewPages : Shape::FullRewrite;
  }
  if (!state.has_chain()) return Shape::FullRewrite;
  for (PageId id : changes.reused) {
    if (!state.in_head(id)) return Shape::FullRewrite;
  }
  if (ready_empty) return Shape::HeadNewPages;
  const std::optional<PageId> next = PageAllocator::peek_ready(ctx.allocator.ready);
  const std::size_t count =
      state.chain.front().entries.size() + changes.freed.size() - changes.reused.size();
  if (next && state.in_head(*next) && changes.reused.count(*next) == 0 &&
      count <= kPendingFreePerPage) {
    return Shape::HeadRecycled;
  }
  return Shape::FullRewrite;
}

bool ready_now(const PendingFreeEntry& e, std::uint64_t oldest) {
  return e.released || e.freed_by <= oldest;
}

// The new list in its sections: `lead` (released old chain pages), the ready
// entries of `kept`, the freed pages, then the held entries of `kept`.
struct Merged {
  std::vector<PendingFreeEntry> entries;
  std::size_t front = 0;
};

Merged merge(std::span<const PageId> old_chain, std::span<const PendingFreeEntry> kept,
             const Changes& changes, std::uint64_t txn_id, std::uint64_t oldest) {
  Merged out;
  out.entries.reserve(old_chain.size() + kept.size() + changes.freed.size());
  for (PageId id : old_chain) out.entries.push_back(PendingFreeEntry{id, txn_id, true});
  for (const PendingFreeEntry& e : kept) {
    if (ready_now(e, oldest)) out.entries.push_back(e);
  }
  out.front = out.entries.size();
  for (PageId id : changes.freed) out.entries.push_back(PendingFreeEntry{id, txn_id, false});
  for (const PendingFreeEntry& e : kept) {
    if (!ready_now(e, oldest)) out.entries.push_back(e);
  }
  return out;
}

// Replaces the head chain page: its entries, minus the reused pages and the
// recycled one, plus the freed pages, go into one recycled page or into new
// pages linked to the rest of the chain, which is not touched.
Result<std::vector<PendingFreeChainPage>, StorageError> replace_head(
    PendingFreeState& state, WriteContext& ctx, const Changes& changes, Shape shape,
    std::uint64_t txn_id, std::uint64_t oldest) {
  std::optional<PageId> recycled;
  if (shape == Shape::HeadRecycled) recycled = PageAllocator::pop_ready(ctx.allocator.ready);
  std::vector<PageId> old_head;
  std::vector<PendingFreeEntry> kept;
  PageId tail = kInvalidPageId;
  if (state.has_chain()) {
    const PendingFreeChainPage& head = state.chain.front();
    old_head.push_back(head.id);
    tail = head.next;
    for (const PendingFreeEntry& e : head.entries) {
      if (changes.reused.count(e.page) == 0 && e.page != recycled) kept.push_back(e);
    }
  }
  const Merged merged = merge(old_head, kept, changes, txn_id, oldest);
  std::vector<PageId> chain;
  if (recycled) {
    chain.push_back(*recycled);
  } else {
    for (std::size_t i = pending_pages_for(merged.entries.size()); i > 0; --i) {
      chain.push_back(ORV_TRY(ctx.allocate()));
    }
  }
  std::vector<PendingFreeChainPage> written =
      write_pending_free_chain(ctx.pages, txn_id, merged.entries, chain, tail, merged.front);
  state.replace_head(written);
  return written;
}

// A page above the high-water mark. The ready list is set aside: a page given
// back to it is listed again, and allocating it here would make it a chain
// page and a listed entry at once.
Result<PageId, StorageError> allocate_fresh(WriteContext& ctx) {
  FreeChunkList ready = std::move(ctx.allocator.ready);
  ctx.allocator.ready = FreeChunkList();
  Result<PageId, StorageError> id = ctx.allocate();
  ctx.allocator.ready = std::move(ready);
  return id;
}

// Chooses the chain pages of a rewritten list of `total` entries: first pages
// from the ready list (each leaves `remaining`), giving back what became one
// too many, then fresh pages above the high-water mark.
Result<std::vector<PageId>, StorageError> choose_chain_pages(
    WriteContext& ctx, std::vector<PendingFreeEntry>& remaining, std::size_t total) {
  PageSet listed;
  for (const PendingFreeEntry& e : remaining) listed.insert(e.page);
  std::vector<PageId> chosen;
  PageSet taken;
  while (total > 0 && chosen.size() < pending_pages_for(total)) {
    const std::optional<PageId> id = PageAllocator::pop_ready(ctx.allocator.ready);
    if (!id) break;
    if (listed.count(*id) == 0 || !taken.insert(*id).second) return plan_corrupted();
    chosen.push_back(*id);
    --total;
  }
  while (chosen.size() > pending_pages_for(total)) {
    const PageId back = chosen.back();
    chosen.pop_back();
    taken.erase(back);
    PageAllocator::push_free_page(ctx.allocator.ready, back);
    ++total;
  }
  while (chosen.size() < pending_pages_for(total)) chosen.push_back(ORV_TRY(allocate_fresh(ctx)));
  std::erase_if(remaining, [&](const PendingFreeEntry& e) { return taken.count(e.page) != 0; });
  return chosen;
}

// Rewrites the whole list into new chain pages; the next ready list is
// exactly its ready section.
Result<FreeChunkList, StorageError> rewrite_whole(PendingFreeState& state, WriteContext& ctx,
                                                  const Changes& changes, std::uint64_t txn_id,
                                                  std::uint64_t oldest) {
  std::vector<PendingFreeEntry> remaining = state.entries();
  std::erase_if(remaining,
                [&](const PendingFreeEntry& e) { return changes.reused.count(e.page) != 0; });
  const std::vector<PageId> old_chain = state.chain_ids();
  const std::size_t total = old_chain.size() + remaining.size() + changes.freed.size();
  const std::vector<PageId> chain = ORV_TRY(choose_chain_pages(ctx, remaining, total));
  const Merged merged = merge(old_chain, remaining, changes, txn_id, oldest);
  if (pending_pages_for(merged.entries.size()) != chain.size()) {
    unreachable("pending-free chain pages do not match the list");
  }
  std::vector<PendingFreeChainPage> written = write_pending_free_chain(
      ctx.pages, txn_id, merged.entries, chain, kInvalidPageId, merged.front);

  std::vector<PageId> ready;
  ready.reserve(merged.front - old_chain.size());
  for (std::size_t i = old_chain.size(); i < merged.front; ++i) {
    ready.push_back(merged.entries[i].page);
  }
  PendingFreeState fresh;
  fresh.index.reserve(merged.entries.size());
  for (PendingFreeChainPage& page : written) fresh.append_page(std::move(page));
  state = std::move(fresh);
  return PageAllocator::push_free_chunk(ready);
}

}  // namespace

Result<PendingFreePlan, StorageError> plan_pending_free(PendingFreeState state, WriteContext& ctx,
                                                        const CommitSlot& base,
                                                        std::uint64_t txn_id,
                                                        std::uint64_t oldest) {
  Changes changes;
  changes.freed = ctx.freed_pages;
  for (PageId id : ctx.allocated_pages) {
    if (id < base.high_water_mark) changes.reused.insert(id);
  }
  if (state.head != base.pending_free_head || txn_id == 0 || txn_id <= state.txn_id ||
      ctx.allocator.high_water_mark < state.high_water_mark) {
    return plan_corrupted();
  }
  for (PageId id : changes.reused) {
    if (state.index.count(id) == 0) return plan_corrupted();
  }
  for (PageId id : changes.freed) ctx.pages.remove(id);
  ctx.allocated_pages.clear();
  ORV_CHECK(check_freed(state, ctx, changes));

  const std::uint64_t new_horizon = std::max(std::min(state.txn_id, oldest), state.horizon);
  const std::uint64_t base_txn_id = state.txn_id;
  const Shape shape = choose_shape(state, ctx, changes);
  PendingFreePlan plan;
  if (shape == Shape::FullRewrite) {
    plan.next_ready = ORV_TRY(rewrite_whole(state, ctx, changes, txn_id, oldest));
  } else {
    std::optional<PageId> recycled;
    if (shape == Shape::HeadRecycled) recycled = PageAllocator::peek_ready(ctx.allocator.ready);
    const NewlyReady scan = scan_newly_ready(state, new_horizon, changes.reused, recycled);
    std::vector<PendingFreeChainPage> head_pages;
    if (shape == Shape::Unchanged) {
      if (state.has_chain()) head_pages.push_back(state.chain.front());
    } else {
      head_pages = ORV_TRY(replace_head(state, ctx, changes, shape, txn_id, oldest));
    }
    plan.next_ready = next_ready_list(scan, ctx.allocator.ready, head_pages);
  }
  state.txn_id = txn_id;
  state.high_water_mark = ctx.allocator.high_water_mark;
  state.head = state.has_chain() ? state.chain.front().id : kInvalidPageId;
  state.horizon = new_horizon;
  state.base_txn_id = base_txn_id;
  plan.head = state.head;
  plan.state = std::move(state);
  return plan;
}

}  // namespace orvanta
