#include "buffer/page_allocator.h"

namespace orvanta {

namespace {
// 0xFFFFFFFF is never a page id, so the mark cannot pass it.
constexpr std::uint32_t kExhaustedMark = 0xFFFFFFFFu;
}  // namespace

Result<PageId, StorageError> PageAllocator::take_high_water_mark() {
  if (high_water_mark == kExhaustedMark) {
    return std::unexpected(StorageError(StorageError::PageIdExhausted{}));
  }
  return high_water_mark++;
}

Result<PageId, StorageError> PageAllocator::allocate(std::vector<PageId>& allocated_pages) {
  std::optional<PageId> reused = ready.pop();
  PageId id = reused ? *reused : ORV_TRY(take_high_water_mark());
  allocated_pages.push_back(id);
  return id;
}

Result<PageId, StorageError> PageAllocator::allocate_chain(
    std::vector<PageId>& allocated_pages) {
  if (high_water_mark == 0) {
    // Page 0 is never part of a chain; make it pending for allocate() instead.
    ready.add_pending_zeros(1);
    high_water_mark = 1;
  }
  std::uint64_t skipped = ready.take_pending_zeros();
  std::optional<PageId> reused = ready.pop_nonzero(skipped);
  Result<PageId, StorageError> id =
      reused ? Result<PageId, StorageError>(*reused) : take_high_water_mark();
  ready.add_pending_zeros(skipped);
  if (!id) return id;
  allocated_pages.push_back(*id);
  return id;
}

}  // namespace orvanta
