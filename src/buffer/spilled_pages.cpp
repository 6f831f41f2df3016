/*
 * Recording a page just appends to a batch; lookups, erasures and walks first call settle, which
 * folds that batch into the sorted records. Each record has a flag at the same position in
 * `dropped_`, and `live_` counts the unflagged ones, so emptiness can be told without settling.
 */
#include "buffer/spilled_pages.h"

#include <algorithm>

namespace orvanta {

const MerkleHash* SpilledPages::find(PageId id) {
  settle();
  const std::size_t at = position(id);
  if (at == records_.size() || dropped_[at]) return nullptr;
  return &records_[at].digest;
}

void SpilledPages::insert_or_assign(PageId id, const MerkleHash& digest) {
  batch_.push_back(Record{id, digest});
}

void SpilledPages::erase(PageId id) {
  // A record still in the batch has to be merged first, or the erasure would miss it and the next
  // settle would bring it back.
  settle();
  const std::size_t at = position(id);
  if (at < records_.size() && !dropped_[at]) mark_dropped(at);
}

void SpilledPages::clear() noexcept {
  records_.clear();
  dropped_.clear();
  live_ = 0;
  batch_.clear();
}

std::size_t SpilledPages::position(PageId id) const {
  const auto it = std::lower_bound(records_.begin(), records_.end(), id,
                                   [](const Record& r, PageId key) { return r.id < key; });
  return it != records_.end() && it->id == id ? static_cast<std::size_t>(it - records_.begin())
                                              : records_.size();
}

void SpilledPages::mark_dropped(std::size_t i) noexcept {
  dropped_[i] = true;
  --live_;
}

void SpilledPages::settle() {
  // Dropped records alone do not cause a compaction; they stay flagged until a new record arrives.
  if (batch_.empty()) return;
  // One id recorded twice in the batch: the later record holds.
  std::stable_sort(batch_.begin(), batch_.end(),
                   [](const Record& a, const Record& b) { return a.id < b.id; });
  std::size_t kept = 0;
  for (const Record& r : batch_) {
    if (kept > 0 && batch_[kept - 1].id == r.id) {
      batch_[kept - 1] = r;
    } else {
      batch_[kept++] = r;
    }
  }
  // Ids recorded before (dropped or not) take the new digest in place; the
  // others stay in the batch, still ascending.
  std::size_t fresh = 0;
  for (std::size_t b = 0; b < kept; ++b) {
    const std::size_t at = position(batch_[b].id);
    if (at == records_.size()) {
      // `fresh` never exceeds `b`, so this overwrites no batch record still to be read.
      batch_[fresh++] = batch_[b];
      continue;
    }
    records_[at].digest = batch_[b].digest;
    // Reviving the record must precede the compaction below, which would otherwise discard the new
    // digest.
    if (dropped_[at]) {
      dropped_[at] = false;
      ++live_;
    }
  }
  if (live_ < records_.size()) {
    std::size_t w = 0;
    for (std::size_t i = 0; i < records_.size(); ++i) {
      if (!dropped_[i]) records_[w++] = records_[i];
    }
    // From here until the flags are reassigned at the end, `dropped_` no longer matches the
    // records by position.
    records_.resize(w);
  }
  // Merge from the back, in place: the array only grows by the new records.
  std::size_t old = records_.size();
  std::size_t b = fresh;
  records_.resize(old + fresh);
  // Records 2, 5, 9 with batch 4, 7 grow to five places, filled from the end with 9, 7, 5, 4; the
  // loop then stops, as 2 is already in place.
  for (std::size_t out = records_.size(); b > 0;) {
    if (old > 0 && records_[old - 1].id > batch_[b - 1].id) {
      records_[--out] = records_[--old];
    } else {
      records_[--out] = batch_[--b];
    }
  }
  live_ = records_.size();
  dropped_.assign(records_.size(), false);
  batch_.clear();
}

}  // namespace orvanta
