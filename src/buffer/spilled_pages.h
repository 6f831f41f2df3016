// SpilledPages: the pages a write transaction moved out to the file, by id,
// each with the subtree digest it was written with (buffer layer).
//
// A long load moves out hundreds of thousands of pages, so each record is kept
// flat: a page id and its digest, 36 bytes, in one array sorted by id and
// searched by bisection (a hash map node took about twice that). Records of a
// page brought back are only marked dropped, since removing one from the middle
// would move the rest. New records wait in a small unsorted batch (one move-out
// writes thousands) and join the sorted array, dropped records leaving it, at
// the next lookup or walk. The array grows in blocks (std::deque), so a merge
// never holds two copies of it.
#pragma once

#include <cstddef>
#include <deque>
#include <vector>

#include "common/page_id.h"
#include "page/page.h"

namespace orvanta {

class SpilledPages {
 public:
  // The digest page `id` was moved out with; null when it is not moved out.
  // Valid until the next change.
  const MerkleHash* find(PageId id);
  // Records (or records again) page `id` as moved out with `digest`.
  void insert_or_assign(PageId id, const MerkleHash& digest);
  // Drops the record of `id`, if any.
  void erase(PageId id);
  // Drops every record for which `drop(id)` is true.
  template <class Drop>
  void erase_if(Drop&& drop) {
    settle();
    for (std::size_t i = 0; i < records_.size(); ++i) {
      if (!dropped_[i] && drop(records_[i].id)) mark_dropped(i);
    }
  }
  // Calls `use(id, digest)` for every record, ascending by id.
  template <class Use>
  void for_each(Use&& use) {
    settle();
    for (std::size_t i = 0; i < records_.size(); ++i) {
      if (!dropped_[i]) use(records_[i].id, records_[i].digest);
    }
  }

  bool empty() const noexcept { return live_ == 0 && batch_.empty(); }
  void clear() noexcept;

 private:
  struct Record {
    PageId id;
    MerkleHash digest;
  };

  // Folds the batch into the sorted records (a later record of an id replaces
  // an earlier one) and removes the dropped ones.
  void settle();
  // Index of the record of `id` in the sorted records, or records_.size().
  std::size_t position(PageId id) const;
  void mark_dropped(std::size_t i) noexcept;

  std::deque<Record> records_;  // ascending by id, ids unique
  std::vector<bool> dropped_;   // per record of records_
  std::size_t live_ = 0;        // records of records_ not dropped
  std::vector<Record> batch_;   // recorded since the last settle, in order
};

}  // namespace orvanta
