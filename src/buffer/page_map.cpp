#include "buffer/page_map.h"

#include "common/sole_owner.h"
#include "page/page.h"

namespace orvanta {

const Page* PageMap::get(PageId id) const noexcept {
  auto it = map_.find(id);
  return it == map_.end() ? nullptr : it->second.get();
}

Page* PageMap::get_mut(PageId id) {
  auto it = map_.find(id);
  if (it == map_.end()) return nullptr;
  // Only this writer can add references to a body it holds alone, so a count
  // of 1 means nobody else can see a change.
  if (!sole_owner(it->second)) it->second = Page::shared_copy(*it->second);
  return it->second.get();
}

SharedPage PageMap::shared(PageId id) const {
  auto it = map_.find(id);
  return it == map_.end() ? nullptr : it->second;
}

void PageMap::insert(PageId id, SharedPage page) { map_.insert_or_assign(id, std::move(page)); }

void PageMap::insert_copy(PageId id, const Page& body) {
  map_.insert_or_assign(id, Page::shared_copy(body));
}

bool PageMap::remove(PageId id) noexcept { return map_.erase(id) != 0; }

}  // namespace orvanta
