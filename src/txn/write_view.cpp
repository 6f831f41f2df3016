/*
 * Serves pages to scans by id: page() runs load(), which asks the transaction's context before the
 * page cache, then hands out the entry left in pages_.
 */
#include "txn/write_view.h"

#include "io/commit_slot.h"
#include "page/page.h"
#include "txn/txn_manager.h"
#include "txn/write_txn.h"

namespace orvanta {

WriteView::WriteView(WriteTxn& txn) noexcept
    : txn_(txn), txn_id_(txn.snapshot().txn_id), hwm_(txn.snapshot().high_water_mark) {}

Result<void, StorageError> WriteView::load(PageId id) {
  // An entry is kept once made, so later requests for the id reuse the same source.
  if (pages_.count(id) != 0) return {};
  if (const Page* held = txn_.context().pages.get(id)) {
    pages_.emplace(id, Entry{false, held, nullptr});
    return {};
  }
  SharedPage page = ORV_TRY(txn_.manager().fetch_snapshot_page(id, hwm_, txn_id_));
  pages_.emplace(id, Entry{true, nullptr, std::move(page)});
  return {};
}

Result<WriteView::ViewPage, StorageError> WriteView::page(PageId id) {
  ORV_CHECK(load(id));
  const Entry& e = pages_.at(id);
  if (e.owned) return ViewPage{true, e.page.get(), e.page};
  return ViewPage{false, e.body, nullptr};
}

}  // namespace orvanta
