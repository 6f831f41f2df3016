/*
 * Stores and removals go to the hash map first or last so that the recent table, when in use,
 * never keeps a pointer to an erased node.
 */
#include "buffer/page_map.h"

#include "page/page.h"

namespace orvanta {

SharedPage* PageMap::find_in_map(PageId id) const noexcept {
  auto it = map_.find(id);
  // The map's nodes are this object's own; the const is the caller's to keep.
  return it == map_.end() ? nullptr : const_cast<SharedPage*>(&it->second);
}

// Only this entry moves to the copy; other holders keep the old body.
void PageMap::unshare(SharedPage& entry) { entry = Page::shared_copy(*entry); }

SharedPage PageMap::shared(PageId id) const {
  const SharedPage* entry = find_entry(id);
  return entry == nullptr ? nullptr : *entry;
}

void PageMap::insert(PageId id, SharedPage page) {
  auto [it, fresh] = map_.insert_or_assign(id, std::move(page));
  remember(id, &it->second);
}

void PageMap::insert_copy(PageId id, const Page& body) {
  auto [it, fresh] = map_.insert_or_assign(id, Page::shared_copy(body));
  remember(id, &it->second);
}

bool PageMap::remove(PageId id) noexcept {
  if (!recent_.empty()) {
    Recent& r = recent_[id & (kRecentSlots - 1)];
    // Ids 5 and 1029 share slot 5, so the slot is cleared only if it holds this id.
    if (r.id == id) r.entry = nullptr;
  }
  return map_.erase(id) != 0;
}

}  // namespace orvanta
