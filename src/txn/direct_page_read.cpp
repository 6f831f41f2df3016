/*
 * Reads the encrypted slot into a local buffer, decrypts it into a zeroed page and returns that
 * page only once its checksum matches, so a failed step yields an error and no page.
 */
#include "txn/direct_page_read.h"

#include <memory>

#include "crypto/page_cipher.h"
#include "io/page_io.h"
#include "page/page.h"

namespace orvanta {

Result<SharedPage, StorageError> read_page_direct(PageIo& io, const PageCipher& cipher,
                                                  PageId id) {
  PageIo::PageSlot slot{};  // ciphertext: nothing to wipe
  ORV_CHECK(io.read_page(PageIo::page_offset(id), slot));
  auto page = Page::shared_zero();
  ORV_CHECK(cipher.decrypt(id, slot, page->bytes()));
  if (page->compute_checksum() != page->checksum()) {
    return std::unexpected(StorageError::ChecksumMismatch{id});
  }
  return page;
}

}  // namespace orvanta
