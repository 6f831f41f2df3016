// BufferPool: the transaction manager's shared cache of decrypted committed
// pages, and the loader that brings a page in from the database (buffer layer;
// calls io/ for the slot bytes, crypto/ for the page cipher and page/ for the
// checked decode).
//
// Committed pages never change, so every reader shares one decrypted copy. A
// fetch looks the page up under the pool's lock held shared, so that lookups
// on many threads run side by side (a hit only sets the page's visited flag,
// atomically). The lock is striped: a reader holds the one stripe of its
// thread, so readers on different threads touch different cache lines, and
// an exclusive hold takes every stripe in order. On a miss it loads and verifies the page without the lock and
// takes the lock exclusive only to offer the page to the cache. Decryption never runs under the lock; two readers that
// miss the same page both load it, the first insertion is kept and each reader
// uses its own (equal) copy.
//
// A miss decrypts into the frame of a page the cache evicted earlier, once
// nobody else holds it, rather than into a new allocation: decryption
// overwrites every byte of the frame, so a recycled frame needs no zeroing,
// wiping or heap work. At most kMaxSpareFrames frames wait for reuse; until
// then they hold an evicted page's plaintext, as the cache did, and they are
// wiped when the pool goes.
//
// The pool does not own the page I/O or the cipher; the transaction manager
// owns all three and passes the first two to each fetch. Write transactions
// copy a body before changing it, so cached bodies are never modified.
#pragma once

#include <array>
#include <cstddef>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "buffer/shared_page.h"
#include "buffer/sieve_cache.h"
#include "common/page_id.h"
#include "common/result.h"
#include "common/storage_error.h"

namespace orvanta {

class PageIo;
class PageCipher;

class BufferPool {
 public:
  // Capacity in pages (the cache_size option); 0 caches nothing.
  explicit BufferPool(std::size_t capacity) : cache_(capacity) {
    spare_frames_.reserve(kMaxSpareFrames);
  }
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // Exclusive use of the cache while it lives: for callers that run several
  // cache operations under one hold (the commit's cache update, a scan's
  // prefetch). Never load a page or take another engine lock while holding it.
  class Locked {
   public:
    explicit Locked(BufferPool& pool) : pool_(pool) { pool_.lock_all(); }  // exclusive
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    ~Locked() { pool_.unlock_all(); }

    SieveCache& cache() noexcept { return pool_.cache_; }
    SieveCache* operator->() noexcept { return &pool_.cache_; }

   private:
    BufferPool& pool_;
  };
  Locked lock() { return Locked(*this); }

  // The committed page `id`: from the cache, or loaded and then offered to it.
  // Load failures are returned unchanged and nothing is cached. Callers check
  // the page's id and transaction id against their snapshot themselves.
  Result<SharedPage, StorageError> fetch(PageIo& io, PageId id, const PageCipher& cipher);

  // Runs `use(page)` on page `id` when it is cached and returns true; false
  // when it is not. The page's reference count is not touched (its cache line
  // would otherwise move between cores on every hit of every reader): the
  // cache's own reference keeps the page alive because every change of the
  // cache takes all stripes, and `use` runs under this thread's stripe held
  // shared. So `use` must be short and must not call into the pool or take
  // another engine lock.
  template <class Use>
  bool with_cached(PageId id, Use&& use) {
    std::shared_lock guard(stripes_[own_stripe()].lock);
    const Page* page = cache_.peek_shared(id);
    if (page == nullptr) return false;
    use(*page);
    return true;
  }

  // Reads page `id`'s slot, verifies its MAC and decrypts it (PageTampered),
  // verifies the body checksum (ChecksumMismatch) and runs the checked decode
  // (DatabaseCorrupted, InvalidPageType). Returns a new page held by the caller
  // alone; touches no cache.
  static Result<SharedPage, StorageError> load_page(PageIo& io, PageId id,
                                                    const PageCipher& cipher);
  // The same into `frame`, every byte of which a successful load overwrites.
  // After a failure the frame holds no valid page: drop it.
  static Result<void, StorageError> load_into(PageIo& io, PageId id, const PageCipher& cipher,
                                              Page& frame);

 private:
  static constexpr std::size_t kStripes = 8;
  static constexpr std::size_t kMaxSpareFrames = kStripes;
  struct alignas(64) Stripe {
    std::shared_mutex lock;
  };
  // The stripe of the calling thread: threads take stripes round robin.
  static std::size_t own_stripe() noexcept;
  void lock_all() noexcept;
  void unlock_all() noexcept;
  // A frame to load a missed page into: a spare one, else a new one.
  SharedPage take_frame();
  // Keeps `evicted` for reuse when nobody else holds it and room is left;
  // otherwise releases it (the last holder wipes it).
  void offer_spare(SharedPage evicted);

  // One stripe held shared: lookups; all held exclusive: every change.
  std::array<Stripe, kStripes> stripes_;
  SieveCache cache_;
  std::mutex spare_lock_;                 // guards spare_frames_ alone
  std::vector<SharedPage> spare_frames_;  // each held by the pool alone
};

}  // namespace orvanta
