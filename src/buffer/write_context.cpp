#include "buffer/write_context.h"

#include <fmt/core.h>

#include "common/internal_error.h"
#include "page/page.h"

namespace orvanta {

Result<void, StorageError> WriteContext::page_map_get(PageId id) {
  if (pages.contains(id)) return {};
  if (source == nullptr) return std::unexpected(StorageError::PageOutOfBounds{id});
  if (spilled.find(id) != nullptr) {
    SharedPage page = ORV_TRY(source->load_spilled_page(id, txn_id));
    spilled.erase(id);
    pages.insert(id, std::move(page));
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

void WriteContext::missing_page(PageId id) {
  unreachable(fmt::format("page {} missing from the page map", id));
}

}  // namespace orvanta
