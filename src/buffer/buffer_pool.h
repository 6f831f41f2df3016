// BufferPool: the transaction manager's shared cache of decrypted committed
// pages, and the loader that brings a page in from the database (buffer layer;
// calls io/ for the slot bytes, crypto/ for the page cipher and page/ for the
// checked decode).
//
// Committed pages never change, so every reader shares one decrypted copy. The
// cache is split by page id into shards, each a SieveCache of its own share of
// the capacity under a ByteLock of its own, on a cache line of its own. Every
// operation (a lookup, a miss offering its page, a removal) holds only the lock
// of the shard it touches, and only for a table probe and a few stores: with
// the default cache nearly every lookup misses and changes its shard, so one
// lock line moved per change is cheaper than a reader-writer lock whose
// exclusive side must visit every reader's line. On a miss the page is loaded
// and verified without any lock. Decryption never runs under a lock; two
// readers that miss the same page both load it, the first insertion is kept
// and each reader uses its own (equal) copy.
//
// A miss decrypts into the frame of a page its shard evicted earlier, once
// nobody else holds it, rather than into a new allocation: decryption
// overwrites every byte of the frame, so a recycled frame needs no zeroing,
// wiping or heap work. At most kMaxSpareFrames frames per shard wait for
// reuse; until then they hold an evicted page's plaintext, as the cache did,
// and they are wiped when the pool goes.
//
// The pool does not own the page I/O or the cipher; the transaction manager
// owns all three and passes the first two to each fetch. Write transactions
// copy a body before changing it, so cached bodies are never modified.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "buffer/byte_lock.h"
#include "buffer/shared_page.h"
#include "buffer/sieve_cache.h"
#include "common/page_id.h"
#include "common/result.h"
#include "common/storage_error.h"
#include "io/read_pattern.h"

namespace orvanta {

class PageIo;
class PageCipher;

class BufferPool {
 public:
  // Capacity in pages (the cache_size option); 0 caches nothing.
  explicit BufferPool(std::size_t capacity);
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // Exclusive use of the whole cache while it lives: for callers that run
  // several cache changes under one hold (the commit's cache update) and for
  // inspection. Never load a page or take another engine lock while holding
  // it.
  class Locked {
   public:
    explicit Locked(BufferPool& pool) : pool_(pool) { pool_.lock_all(); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    ~Locked() { pool_.unlock_all(); }

    // The SieveCache operations, each on the shard of its page.
    SharedPage get(PageId id) { return pool_.shard(id).cache.get(id); }
    bool contains(PageId id) const { return pool_.shard(id).cache.contains(id); }
    SharedPage insert(PageId id, SharedPage page) {
      return pool_.shard(id).cache.insert(id, std::move(page));
    }
    void remove(PageId id) { pool_.shard(id).cache.remove(id); }
    // Pages cached in all shards.
    std::size_t len() const noexcept;

    Locked* operator->() noexcept { return this; }

   private:
    BufferPool& pool_;
  };
  Locked lock() { return Locked(*this); }

  // The committed page `id`: from the cache, or loaded and then offered to it.
  // Load failures are returned unchanged and nothing is cached. Callers check
  // the page's id and transaction id against their snapshot themselves.
  // A miss reads the slot as `pattern` asks (PageIo::read_page_for).
  Result<SharedPage, StorageError> fetch(PageIo& io, PageId id, const PageCipher& cipher,
                                         ReadPattern pattern = ReadPattern::repeated);

  // The cached page `id` (marked visited), or null.
  SharedPage cached(PageId id);

  // Runs `use(page)` on page `id` when it is cached and returns true; false
  // when it is not. The page's reference count is not touched (its cache line
  // would otherwise move between cores on every hit of every reader): the
  // cache's own reference keeps the page alive because `use` runs under the
  // lock of the page's shard. So `use` must be short and must not call into
  // the pool or take another engine lock.
  template <class Use>
  bool with_cached(PageId id, Use&& use) {
    Shard& s = shard(id);
    std::lock_guard guard(s.lock);
    const Page* page = s.cache.peek(id);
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
                                              Page& frame,
                                              ReadPattern pattern = ReadPattern::repeated);

 private:
  static constexpr std::size_t kMaxShards = 16;
  // Fewer pages per shard would make the shards' separate evictions stray
  // far from one cache's choice.
  static constexpr std::size_t kMinShardPages = 32;
  static constexpr std::size_t kMaxSpareFrames = 4;
  struct alignas(64) Shard {
    explicit Shard(std::size_t capacity) : cache(capacity) {
      spare_frames.reserve(kMaxSpareFrames);
    }
    ByteLock lock;  // guards both fields below
    SieveCache cache;
    std::vector<SharedPage> spare_frames;  // each held by the pool alone
  };
  Shard& shard(PageId id) noexcept { return *shards_[shard_index(id)]; }
  const Shard& shard(PageId id) const noexcept { return *shards_[shard_index(id)]; }
  // Consecutive ids go to consecutive shards, so any run of ids as long as
  // the capacity fits at once (a small database fits whole).
  std::size_t shard_index(PageId id) const noexcept { return id % shards_.size(); }
  void lock_all() noexcept;
  void unlock_all() noexcept;
  // Keeps `evicted` for reuse when nobody else holds it and room is left;
  // otherwise leaves it to the caller, who releases it outside the lock (the
  // last holder wipes it). Runs under the shard's lock.
  static void offer_spare(Shard& s, SharedPage& evicted);

  std::vector<std::unique_ptr<Shard>> shards_;  // never empty
};

}  // namespace orvanta
