/*
 * Brings pages into the transaction's page map, either from the committed snapshot or from those
 * it moved out to the file. Single fetches report a failed load, while prefetching leaves the page
 * absent for a later fetch. Loading ahead spans two calls: one starts a batch, and the next
 * collects it before loading its own ids, so `loading_ahead` and `ahead_parents` describe one
 * batch at a time.
 */
#include "buffer/write_context.h"

#include <fmt/core.h>

#include "common/internal_error.h"
#include "page/page.h"

namespace orvanta {

Result<void, StorageError> WriteContext::page_map_get(PageId id) {
  if (pages.contains(id)) return {};
  if (source == nullptr) return std::unexpected(StorageError::PageOutOfBounds{id});
  // Moved-out pages are looked up first, because the committed body lacks this transaction's
  // changes.
  if (spilled.find(id) != nullptr) {
    place_spilled(id, ORV_TRY(source->load_spilled_page(id, txn_id)));
    return {};
  }
  SharedPage page = ORV_TRY(source->load_committed_page(id));
  pages.insert(id, std::move(page));
  return {};
}

Result<const Page*, StorageError> WriteContext::fetch(PageId id) {
  ORV_CHECK(page_map_get(id));
  return pages.get(id);
}

void WriteContext::prefetch_committed(std::span<const PageId> ids) {
  if (source == nullptr) return;
  std::vector<PageId> absent;
  std::vector<PageId> moved_out;
  absent.reserve(ids.size());
  for (PageId id : ids) {
    if (pages.contains(id)) continue;
    if (spilled.find(id) == nullptr) {
      absent.push_back(id);
    } else if (borrow_spilled) {
      moved_out.push_back(id);
    }
  }
  if (!absent.empty()) {
    std::vector<SharedPage> loaded(absent.size());
    source->load_committed_pages(absent, loaded);
    for (std::size_t i = 0; i < absent.size(); ++i) {
      // The second `contains` check handles an id listed twice: both copies were absent above, and
      // the first one placed stays.
      if (loaded[i] && !pages.contains(absent[i])) pages.insert(absent[i], std::move(loaded[i]));
    }
  }
  if (!moved_out.empty()) {
    std::vector<SharedPage> loaded(moved_out.size());
    source->load_spilled_pages(moved_out, txn_id, loaded);
    for (std::size_t i = 0; i < moved_out.size(); ++i) {
      if (loaded[i] && !pages.contains(moved_out[i])) place_spilled(moved_out[i], std::move(loaded[i]));
    }
  }
}

void WriteContext::place_spilled(PageId id, SharedPage page) {
  if (borrow_spilled) {
    borrowed.push_back(id);
  } else {
    // The map now holds the current copy, so the record goes; a borrowed page keeps its record
    // because the file's copy remains current.
    spilled.erase(id);
  }
  pages.insert(id, std::move(page));
}

void WriteContext::release_borrowed() {
  // Their records are still in `spilled`, so a later fetch loads them from the file again.
  for (PageId id : borrowed) pages.remove(id);
  borrowed.clear();
}

void WriteContext::prefetch_committed(std::span<const PageId> ids, std::span<const PageId> parents,
                                      std::span<const PageId> next) {
  if (source == nullptr) return;
  // Placed first, so that the prefetch below finds these pages in the map and loads just the rest.
  place_loaded_ahead();
  prefetch_committed(ids);
  if (next.empty()) return;
  for (PageId parent : parents) {
    if (!holds_committed(parent)) return;
  }
  source->start_loading_ahead(next);
  loading_ahead = true;
  // Copied because the caller's span may be gone by the next call.
  ahead_parents.assign(parents.begin(), parents.end());
}

bool WriteContext::holds_committed(PageId id) const {
  const Page* body = pages.get(id);
  return body != nullptr && body->txn_id() != txn_id;
}

void WriteContext::place_loaded_ahead() {
  if (!loading_ahead) return;
  // Cleared before the parent check, whose early return discards a batch that has already been
  // taken.
  loading_ahead = false;
  std::vector<PageId> ids;
  std::vector<SharedPage> loaded;
  source->take_loaded_ahead(ids, loaded);
  // A parent changed (or gone from the map) may no longer have these
  // children: they are left to their own loads.
  for (PageId parent : ahead_parents) {
    if (!holds_committed(parent)) return;
  }
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // A page changed and moved out since the batch began has a newer body in the file, which the
    // loaded committed one must not hide.
    if (loaded[i] && !pages.contains(ids[i]) && spilled.find(ids[i]) == nullptr) {
      pages.insert(ids[i], std::move(loaded[i]));
    }
  }
}

void WriteContext::missing_page(PageId id) {
  unreachable(fmt::format("page {} missing from the page map", id));
}

}  // namespace orvanta
