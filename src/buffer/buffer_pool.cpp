#include "buffer/buffer_pool.h"

#include <atomic>
#include <memory>

#include "common/sole_owner.h"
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
  // Loading and decrypting run outside the lock. A frame that fails to load
  // is dropped, which wipes it.
  SharedPage page = take_frame();
  ORV_CHECK(load_into(io, id, cipher, *page));
  SharedPage evicted;
  {
    Locked guard(*this);
    // When another reader cached this id meanwhile, its copy stays and ours is
    // only returned.
    evicted = cache_.insert(id, page);
  }
  offer_spare(std::move(evicted));
  return page;
}

SharedPage BufferPool::take_frame() {
  {
    std::lock_guard hold(spare_lock_);
    if (!spare_frames_.empty()) {
      SharedPage frame = std::move(spare_frames_.back());
      spare_frames_.pop_back();
      return frame;
    }
  }
  return std::make_shared<Page>();
}

void BufferPool::offer_spare(SharedPage evicted) {
  // Out of the cache, a page can gain holders only through one it already
  // has: a count of one stays one. The readers that dropped theirs are done
  // reading before take_frame hands the frame to a decryption.
  if (!evicted || !sole_owner(evicted)) return;
  std::lock_guard hold(spare_lock_);
  if (spare_frames_.size() < kMaxSpareFrames) spare_frames_.push_back(std::move(evicted));
}

Result<SharedPage, StorageError> BufferPool::load_page(PageIo& io, PageId id,
                                                       const PageCipher& cipher) {
  // The decrypted body lives in the page's own SecretArray, which wipes itself
  // when the last reference goes, also when a check below rejects it.
  auto page = std::make_shared<Page>();
  ORV_CHECK(load_into(io, id, cipher, *page));
  return page;
}

namespace {

// Opens a page's slot where the page I/O keeps it; the cipher loads each slot
// byte once, as read_page_in_place requires.
class SlotOpener final : public PageIo::SlotReader {
 public:
  SlotOpener(const PageCipher& cipher, PageId id, Page& frame)
      : cipher_(cipher), id_(id), frame_(frame) {}
  void read(std::span<const std::uint8_t, PageIo::kPageSlotSize> slot) override {
    opened = cipher_.open(id_, slot, frame_.bytes());
  }
  Result<void, StorageError> opened;

 private:
  const PageCipher& cipher_;
  PageId id_;
  Page& frame_;
};

}  // namespace

Result<void, StorageError> BufferPool::load_into(PageIo& io, PageId id, const PageCipher& cipher,
                                                 Page& frame) {
  SlotOpener opener(cipher, id, frame);
  ORV_CHECK(io.read_page_in_place(PageIo::page_offset(id), opener));
  ORV_CHECK(std::move(opener.opened));
  if (frame.compute_checksum() != frame.checksum()) {
    return std::unexpected(StorageError(StorageError::ChecksumMismatch{id}));
  }
  return page::decode_checked(frame, id);
}

}  // namespace orvanta
