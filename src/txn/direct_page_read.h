// Reading one page straight from the database, past the page cache
// (transaction layer): the slot at 512 + id * 8208 is read, its MAC verified
// and the body decrypted (PageTampered), then the body checksum is compared
// (ChecksumMismatch). Layout and snapshot checks are the caller's. The body
// is held by the caller alone and nothing is cached, so a large read does not
// evict the readers' working set.
#pragma once

#include "buffer/shared_page.h"
#include "common/page_id.h"
#include "common/result.h"
#include "common/storage_error.h"

namespace orvanta {

class PageIo;
class PageCipher;

Result<SharedPage, StorageError> read_page_direct(PageIo& io, const PageCipher& cipher,
                                                  PageId id);

}  // namespace orvanta
