#include "buffer/page_map.h"

#include "common/sole_owner.h"
#include "page/page.h"

namespace orvanta {

SharedPage* PageMap::find_entry(PageId id) const noexcept {
  if (!recent_.empty()) {
    const Recent& r = recent_[id & (recent_.size() - 1)];
    if (r.id == id && r.epoch == epoch_ && r.entry != nullptr) return r.entry;
  }
  auto it = map_.find(id);
  // The map's nodes are this object's own; the const is the caller's to keep.
  return it == map_.end() ? nullptr : const_cast<SharedPage*>(&it->second);
}

const Page* PageMap::get(PageId id) const noexcept {
  const SharedPage* entry = find_entry(id);
  return entry == nullptr ? nullptr : entry->get();
}

Page* PageMap::get_mut(PageId id) {
  SharedPage* entry = find_entry(id);
  if (entry == nullptr) return nullptr;
  remember(id, entry);
  // Only this writer can add references to a body it holds alone, so a count
  // of 1 means nobody else can see a change.
  if (!sole_owner(*entry)) *entry = Page::shared_copy(**entry);
  return entry->get();
}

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
    Recent& r = recent_[id & (recent_.size() - 1)];
    if (r.id == id) r.entry = nullptr;
  }
  return map_.erase(id) != 0;
}

}  // namespace orvanta
