// WriteView: the page source of scans inside the write transaction
// (transaction layer), the twin of ReadView. Pages the transaction holds are
// borrowed from its page map (so its uncommitted changes are seen); other
// pages come through the page cache, checked against the transaction's
// snapshot, and are owned by the view. The view must not outlive the write
// transaction, and the transaction must not change pages while a borrowed
// body is in use.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "buffer/page_id_hash.h"
#include "buffer/shared_page.h"
#include "common/page_id.h"
#include "common/result.h"
#include "common/storage_error.h"

namespace orvanta {

class Page;
class WriteTxn;

class WriteView {
 public:
  // A page as the view hands it out: `counted` when `hold` is a new counted
  // reference from the page cache, else `body` borrows the transaction's copy.
  struct ViewPage {
    bool counted = false;
    const Page* body = nullptr;
    SharedPage hold;
  };

  explicit WriteView(WriteTxn& txn) noexcept;

  Result<void, StorageError> load(PageId id);
  Result<ViewPage, StorageError> page(PageId id);

 private:
  struct Entry {
    bool owned = false;
    const Page* body = nullptr;  // borrowed, when not owned
    SharedPage page;             // when owned
  };

  WriteTxn& txn_;
  std::unordered_map<PageId, Entry, PageIdHash> pages_;
  std::uint64_t txn_id_;
  std::uint32_t hwm_;
};

}  // namespace orvanta
