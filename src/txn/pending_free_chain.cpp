// Writing the deferred-free list into chain pages.
#include <algorithm>
#include <memory>

#include "buffer/page_map.h"
#include "common/endian.h"
#include "common/internal_error.h"
#include "page/page.h"
#include "txn/pending_free.h"

namespace orvanta {

// Only the first and last pages can be partly filled. `front` must not exceed `n`, or the
// subtraction below would wrap around.
std::vector<std::size_t> pending_free_layout(std::size_t n, std::size_t pages, std::size_t front) {
  std::vector<std::size_t> out;
  if (n == 0) return out;
  if (pages == 1) {
    if (n > kPendingFreePerPage) unreachable("pending-free entries overflow one chain page");
    return {n};
  }
  // The first page takes at least the remainder that full pages leave, and more if the front
  // section is longer. For 1500 entries on 3 pages, front 100 gives 152, 674, 674, and front 300
  // gives 300, 674, 526. Either way the page count stays the same.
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

std::vector<PendingFreeChainPage> write_pending_free_chain(
    PageMap& pages, std::uint64_t txn_id, std::span<const PendingFreeEntry> entries,
    std::span<const PageId> chain, PageId tail, std::size_t front) {
  // An empty list yields an empty layout, so no page is written and the result is empty.
  const std::vector<std::size_t> layout = pending_free_layout(entries.size(), chain.size(), front);
  std::vector<PendingFreeChainPage> written;
  written.reserve(layout.size());
  std::size_t next_entry = 0;
  for (std::size_t p = 0; p < layout.size(); ++p) {
    PendingFreeChainPage record{chain[p], txn_id, p + 1 < layout.size() ? chain[p + 1] : tail,
                                {}};
    auto page = Page::create_shared(chain[p], PageType::PendingFree, txn_id);
    page->set_next_page(record.next);
    store_u32_le(page->data() + kPendingFreeCountOffset, static_cast<std::uint32_t>(layout[p]));
    record.entries.assign(entries.begin() + static_cast<std::ptrdiff_t>(next_entry),
                          entries.begin() + static_cast<std::ptrdiff_t>(next_entry + layout[p]));
    // The released flag stays only in the returned record; the page stores just the two ids.
    for (std::size_t i = 0; i < layout[p]; ++i) {
      const PendingFreeEntry& e = record.entries[i];
      std::uint8_t* at = page->data() + kPendingFreeEntriesOffset + i * kPendingFreeEntrySize;
      store_u32_le(at, e.page);
      store_u64_le(at + 4, e.freed_by);
    }
    next_entry += layout[p];
    // The map takes over the page pointer, so the body must be complete by now.
    pages.insert(chain[p], std::move(page));
    written.push_back(std::move(record));
  }
  return written;
}

}  // namespace orvanta
