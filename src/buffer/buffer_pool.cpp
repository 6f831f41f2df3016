#include "buffer/buffer_pool.h"

#include <atomic>
#include <memory>

#include "crypto/page_cipher.h"
#include "io/page_io.h"
#include "page/page.h"
#include "page/page_decode.h"

namespace orvanta {

std::size_t BufferPool::own_stripe() noexcept {
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t stripe = next.fetch_add(1, std::memory_order_relaxed) % kStripes;
  return stripe;
}

void BufferPool::lock_all() noexcept {
  for (Stripe& s : stripes_) s.lock.lock();
}

void BufferPool::unlock_all() noexcept {
  for (std::size_t i = kStripes; i-- > 0;) stripes_[i].lock.unlock();
}

Result<SharedPage, StorageError> BufferPool::fetch(PageIo& io, PageId id,
                                                   const PageCipher& cipher) {
  {
    std::shared_lock guard(stripes_[own_stripe()].lock);
    if (SharedPage hit = cache_.get_shared(id)) return hit;
  }
  // Loading and decrypting run outside the lock.
  SharedPage page = ORV_TRY(load_page(io, id, cipher));
  {
    Locked guard(*this);
    // When another reader cached this id meanwhile, its copy stays and ours is
    // only returned.
    cache_.insert(id, page);
  }
  return page;
}

Result<SharedPage, StorageError> BufferPool::load_page(PageIo& io, PageId id,
                                                       const PageCipher& cipher) {
  PageIo::PageSlot slot;  // ciphertext, every byte read below: nothing here needs wiping
  ORV_CHECK(io.read_page(PageIo::page_offset(id), slot));

  // The decrypted body lives in the page's own SecretArray, which wipes itself
  // when the last reference goes, also when a check below rejects it.
  auto page = std::make_shared<Page>();
  ORV_CHECK(cipher.decrypt(id, slot, page->bytes()));
  if (page->compute_checksum() != page->checksum()) {
    return std::unexpected(StorageError(StorageError::ChecksumMismatch{id}));
  }
  ORV_CHECK(page::decode_checked(*page, id));
  return page;
}

}  // namespace orvanta
