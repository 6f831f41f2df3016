#include "txn/pending_free_scrub.h"

#include <algorithm>
#include <array>
#include <set>

#include "io/page_io.h"
#include "page/page_format.h"
#include "txn/pending_free.h"

namespace orvanta {
namespace {

// Zeroes the entries of `set` above `mark`, at most `bound` and below
// `base_txn_id`, in key order, raising `mark` as it goes.
Result<void, StorageError> scrub_set(PageIo& io, const std::set<PendingFreeState::Key>& set,
                                     std::uint64_t bound, std::uint64_t base_txn_id,
                                     std::uint64_t& mark) {
  if (mark >= bound) return {};
  static const PageIo::PageSlot kZeros{};
  for (auto it = set.upper_bound({mark, kInvalidPageId});
       it != set.end() && it->first <= bound && it->first < base_txn_id; ++it) {
    ORV_CHECK(io.write_page(PageIo::page_offset(it->second), kZeros));
    mark = std::max(mark, it->first);
  }
  return {};
}

}  // namespace

Result<ScrubMarks, StorageError> scrub_freed_pages(PageIo& io, const PendingFreeState& next,
                                                   std::uint64_t base_txn_id, ScrubMarks marks) {
  ORV_CHECK(scrub_set(io, next.held, next.horizon, base_txn_id, marks.held));
  ORV_CHECK(scrub_set(io, next.released, base_txn_id, base_txn_id, marks.released));
  return marks;
}

}  // namespace orvanta
