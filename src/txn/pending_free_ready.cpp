#include "txn/pending_free_ready.h"

#include <algorithm>
#include <tuple>

#include "buffer/page_allocator.h"
#include "page/page_format.h"

namespace orvanta {
namespace {

using Key = PendingFreeState::Key;

// Entries of `set` with a freeing id in (from, to], skipping `skip`.
void collect(const std::set<Key>& set, std::uint64_t from, std::uint64_t to,
             const PendingFreePageSet& reused, std::optional<PageId> recycled,
             std::vector<PageId>& out) {
  if (to <= from) return;
  for (auto it = set.upper_bound(Key{from, kInvalidPageId}); it != set.end() && it->first <= to;
       ++it) {
    if (reused.count(it->second) != 0 || it->second == recycled) continue;
    out.push_back(it->second);
  }
}

}  // namespace

NewlyReady scan_newly_ready(const PendingFreeState& base, std::uint64_t new_horizon,
                            const PendingFreePageSet& reused, std::optional<PageId> recycled) {
  NewlyReady scan;
  scan.new_horizon = new_horizon;
  scan.base_txn_id = base.txn_id;
  scan.base_from_file = base.base_txn_id == 0;
  if (base.has_chain()) {
    for (const PendingFreeEntry& e : base.chain.front().entries) scan.base_head.insert(e.page);
  }
  std::vector<PageId> found;
  collect(base.held, base.horizon, new_horizon, reused, recycled, found);
  collect(base.released, base.base_txn_id, base.txn_id, reused, recycled, found);
  scan.any_found = !found.empty();
  std::erase_if(found, [&](PageId id) { return scan.base_head.count(id) != 0; });
  // List order: chain page, then place in the page. Each page's place is
  // looked up once, not at every comparison (a list read from the file puts
  // every entry here).
  struct Placed {
    std::int64_t rank;
    std::uint32_t slot;
    PageId page;
  };
  std::vector<Placed> placed;
  placed.reserve(found.size());
  for (PageId id : found) {
    const PendingFreeListed& at = base.index.at(id);
    placed.push_back(Placed{at.rank, at.slot, id});
  }
  std::sort(placed.begin(), placed.end(), [](const Placed& a, const Placed& b) {
    return std::tie(a.rank, a.slot) < std::tie(b.rank, b.slot);
  });
  for (std::size_t i = 0; i < placed.size(); ++i) found[i] = placed[i].page;
  scan.found = std::move(found);
  return scan;
}

FreeChunkList next_ready_list(const NewlyReady& scan, FreeChunkList left,
                              std::span<const PendingFreeChainPage> head_pages) {
  FreeChunkList list = scan.base_from_file ? FreeChunkList() : std::move(left);
  if (!scan.any_found) return list;
  for (;;) {
    const std::optional<PageId> next = PageAllocator::peek_ready(list);
    if (!next || scan.base_head.count(*next) == 0) break;
    PageAllocator::pop_ready(list);
  }
  std::vector<PageId> chunk;
  for (const PendingFreeChainPage& page : head_pages) {
    for (const PendingFreeEntry& e : page.entries) {
      const bool released_before = e.released && e.freed_by <= scan.base_txn_id;
      if (e.freed_by <= scan.new_horizon || released_before) chunk.push_back(e.page);
    }
  }
  chunk.insert(chunk.end(), scan.found.begin(), scan.found.end());
  PageAllocator::push_ids(list, chunk);
  return list;
}

}  // namespace orvanta
