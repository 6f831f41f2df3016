/*
 * Linear probing over a power-of-two array in which a zero tag ends a run. Lookup, insertion and
 * removal start at the id's masked hash and step forward with wrap-around. None of these loops
 * counts its steps, so the array must keep an empty entry to stop them.
 */
#include "buffer/page_slot_index.h"

#include <bit>

#include "buffer/page_id_hash.h"
#include "common/internal_error.h"

namespace orvanta {

PageSlotIndex::PageSlotIndex(std::size_t capacity) {
  // Rounding up to a power of two lets `& mask_` wrap an index: capacity 5 asks for 10 entries and
  // gets 16, mask 15.
  const std::size_t size = std::bit_ceil(std::max<std::size_t>(2 * capacity, 8));
  entries_.resize(size);
  mask_ = size - 1;
}

std::size_t PageSlotIndex::home(PageId id) const noexcept { return PageIdHash{}(id) & mask_; }

const PageSlotIndex::Entry* PageSlotIndex::find(PageId id) const noexcept {
  const std::uint32_t tag = id + 1;
  for (std::size_t i = home(id);; i = (i + 1) & mask_) {
    const Entry& e = entries_[i];
    if (e.tag == tag) return &e;
    if (e.tag == 0) return nullptr;
  }
}

void PageSlotIndex::insert(PageId id, std::uint32_t slot, const Page* page) noexcept {
  if (id == kInvalidPageId) unreachable("page slot index: the invalid page id is never cached");
  std::size_t i = home(id);
  while (entries_[i].tag != 0) i = (i + 1) & mask_;
  entries_[i] = Entry{id + 1, slot, page};
}

void PageSlotIndex::erase(PageId id) noexcept {
  const std::uint32_t tag = id + 1;
  std::size_t hole = home(id);
  while (entries_[hole].tag != tag) {
    if (entries_[hole].tag == 0) return;
    hole = (hole + 1) & mask_;
  }
  // Backward shift: every later entry of the run whose home does not lie
  // cyclically in (hole, its position] moves into the hole, which moves on.
  for (std::size_t i = (hole + 1) & mask_; entries_[i].tag != 0; i = (i + 1) & mask_) {
    const std::size_t want = home(entries_[i].tag - 1);
    // The second form covers a wrapped run: with hole 6 and i 1, homes 7, 0 and 1 stay, while home
    // 5 or 6 moves.
    const bool stays = hole <= i ? (hole < want && want <= i) : (hole < want || want <= i);
    if (stays) continue;
    entries_[hole] = entries_[i];
    hole = i;
  }
  entries_[hole] = Entry{};
}

}  // namespace orvanta
