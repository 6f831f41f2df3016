#include "buffer/buffer_pool.h"

#include <algorithm>
#include <memory>

#include "common/sole_owner.h"
#include "crypto/page_cipher.h"
#include "io/page_io.h"
#include "page/page.h"
#include "page/page_decode.h"

namespace orvanta {

BufferPool::BufferPool(std::size_t capacity) {
  const std::size_t count = std::clamp<std::size_t>(capacity / kMinShardPages, 1, kMaxShards);
  shards_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    shards_.push_back(std::make_unique<Shard>(capacity / count + (i < capacity % count ? 1 : 0)));
  }
}

void BufferPool::lock_all() noexcept {
  for (auto& s : shards_) s->lock.lock();
}

void BufferPool::unlock_all() noexcept {
  for (std::size_t i = shards_.size(); i-- > 0;) shards_[i]->lock.unlock();
}

std::size_t BufferPool::Locked::len() const noexcept {
  std::size_t n = 0;
  for (const auto& s : pool_.shards_) n += s->cache.len();
  return n;
}

SharedPage BufferPool::cached(PageId id) {
  Shard& s = shard(id);
  std::lock_guard guard(s.lock);
  return s.cache.get(id);
}

Result<SharedPage, StorageError> BufferPool::fetch(PageIo& io, PageId id,
                                                   const PageCipher& cipher, ReadPattern pattern) {
  Shard& s = shard(id);
  SharedPage page;
  {
    // One hold answers a hit and, on a miss, takes a spare frame to load into.
    std::lock_guard guard(s.lock);
    if (SharedPage hit = s.cache.get(id)) return hit;
    if (!s.spare_frames.empty()) {
      page = std::move(s.spare_frames.back());
      s.spare_frames.pop_back();
    }
  }
  if (!page) page = Page::shared_zero();
  // Loading and decrypting run outside the lock. A frame that fails to load
  // is dropped, which wipes it.
  ORV_CHECK(load_into(io, id, cipher, *page, pattern));
  SharedPage evicted;
  {
    std::lock_guard guard(s.lock);
    // When another reader cached this id meanwhile, its copy stays and ours is
    // only returned.
    evicted = s.cache.insert(id, page);
    offer_spare(s, evicted);
  }
  return page;  // a page `evicted` still holds is released here, unlocked
}

void BufferPool::offer_spare(Shard& s, SharedPage& evicted) {
  // Out of the cache, a page can gain holders only through one it already
  // has: a count of one stays one. The readers that dropped theirs are done
  // reading before fetch hands the frame to a decryption.
  if (!evicted || s.spare_frames.size() >= kMaxSpareFrames || !sole_owner(evicted)) return;
  s.spare_frames.push_back(std::move(evicted));
}

Result<SharedPage, StorageError> BufferPool::load_page(PageIo& io, PageId id,
                                                       const PageCipher& cipher) {
  // The decrypted body lives in the page's own SecretArray, which wipes itself
  // when the last reference goes, also when a check below rejects it.
  auto page = Page::shared_zero();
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
                                                 Page& frame, ReadPattern pattern) {
  SlotOpener opener(cipher, id, frame);
  ORV_CHECK(io.read_page_for(PageIo::page_offset(id), opener, pattern));
  ORV_CHECK(std::move(opener.opened));
  if (frame.compute_checksum() != frame.checksum()) {
    return std::unexpected(StorageError(StorageError::ChecksumMismatch{id}));
  }
  return page::decode_checked(frame, id);
}

}  // namespace orvanta
