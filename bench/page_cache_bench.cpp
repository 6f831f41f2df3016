// Page cache hits: the path every committed-page read takes once its page is
// resident. A hit is one hash probe, a flag store and one reference-count
// increment under the pool's lock.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "buffer/buffer_pool.h"
#include "buffer/sieve_cache.h"
#include "crypto/page_cipher.h"
#include "io/memory_io.h"
#include "page/page.h"

namespace orvanta {
namespace {

// A SieveCache, or a locked BufferPool.
template <class Cache>
void fill(Cache& cache, PageId pages) {
  for (PageId id = 0; id < pages; ++id) {
    cache.insert(id, Page::create_shared(id, PageType::Leaf, 1));
  }
}

// Bare cache lookups over a resident working set of state.range(0) pages.
void BM_SieveCacheHit(benchmark::State& state) {
  const auto pages = static_cast<PageId>(state.range(0));
  SieveCache cache(pages);
  fill(cache, pages);
  PageId id = 0;
  for (auto _ : state) {
    SharedPage page = cache.get(id);
    benchmark::DoNotOptimize(page.get());
    id = id + 1 == pages ? 0 : id + 1;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SieveCacheHit)->Arg(256)->Arg(4096)->Arg(65536);

// The same lookups through the pool (its shard's stripe held shared), as a
// reader takes them.
void BM_BufferPoolLockedHit(benchmark::State& state) {
  const auto pages = static_cast<PageId>(state.range(0));
  BufferPool pool(pages);
  {
    BufferPool::Locked held = pool.lock();
    fill(held, pages);
  }
  PageId id = 0;
  for (auto _ : state) {
    SharedPage page = pool.cached(id);
    benchmark::DoNotOptimize(page.get());
    id = id + 1 == pages ? 0 : id + 1;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BufferPoolLockedHit)->Arg(256)->Arg(4096);

// Readers on several threads hitting one pool: the lock's contended path.
void BM_BufferPoolSharedHit(benchmark::State& state) {
  constexpr PageId kPages = 256;
  static BufferPool* const pool = [] {
    static BufferPool shared(kPages);
    BufferPool::Locked held = shared.lock();
    fill(held, kPages);
    return &shared;
  }();
  PageId id = static_cast<PageId>(state.thread_index() * 17) % kPages;
  for (auto _ : state) {
    SharedPage page = pool->cached(id);
    benchmark::DoNotOptimize(page.get());
    id = id + 1 == kPages ? 0 : id + 1;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BufferPoolSharedHit)->Threads(1)->Threads(2)->Threads(4);

// A database of `pages` sealed leaf pages in memory, for the fetch paths.
struct SealedStore {
  explicit SealedStore(PageId pages) : cipher(key(1).span(), key(2).span(), 1) {
    for (PageId id = 0; id < pages; ++id) {
      Page body = Page::create(id, PageType::Leaf, 1);
      PageIo::PageSlot slot{};
      cipher.encrypt(id, body.bytes(), slot);
      (void)io.write_page(PageIo::page_offset(id), slot);
    }
  }
  static SecretKey32 key(std::uint8_t fill) {
    std::array<std::uint8_t, 32> bytes{};
    bytes.fill(fill);
    return SecretKey32(bytes);
  }
  PageCipher cipher;
  MemoryIo io;
};

// BufferPool::fetch on resident pages: what a reader pays per committed page.
void BM_BufferPoolFetchHit(benchmark::State& state) {
  const auto pages = static_cast<PageId>(state.range(0));
  SealedStore store(pages);
  BufferPool pool(pages);
  for (PageId id = 0; id < pages; ++id) (void)pool.fetch(store.io, id, store.cipher);
  PageId id = 0;
  for (auto _ : state) {
    auto page = pool.fetch(store.io, id, store.cipher);
    benchmark::DoNotOptimize(page->get());
    id = id + 1 == pages ? 0 : id + 1;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BufferPoolFetchHit)->Arg(256)->Arg(4096);

// Readers on several threads missing a default-sized cache (256 pages) over
// 4096 pages: every fetch decrypts and offers its page, so the figure shows
// how far misses on different threads run side by side.
void BM_BufferPoolFetchMiss(benchmark::State& state) {
  constexpr PageId kPages = 4096;
  static SealedStore* const store = new SealedStore(kPages);
  static BufferPool* pool = nullptr;
  if (state.thread_index() == 0) pool = new BufferPool(256);
  PageId id = static_cast<PageId>(state.thread_index() * 977) % kPages;
  for (auto _ : state) {
    auto page = pool->fetch(store->io, id, store->cipher);
    benchmark::DoNotOptimize(page->get());
    id = (id + 613) % kPages;
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    delete pool;
    pool = nullptr;
  }
}
BENCHMARK(BM_BufferPoolFetchMiss)->Threads(1)->Threads(8)->UseRealTime();

// For scale: a miss, i.e. read, verify, decrypt, checksum and checked decode.
void BM_BufferPoolLoadPage(benchmark::State& state) {
  SealedStore store(64);
  PageId id = 0;
  for (auto _ : state) {
    auto page = BufferPool::load_page(store.io, id, store.cipher);
    benchmark::DoNotOptimize(page->get());
    id = (id + 1) % 64;
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kPageBodySize));
}
BENCHMARK(BM_BufferPoolLoadPage);

// Inserting into a full cache: one eviction per insertion.
void BM_SieveCacheInsertEvict(benchmark::State& state) {
  const auto pages = static_cast<PageId>(state.range(0));
  SieveCache cache(pages);
  fill(cache, pages);
  SharedPage body = std::make_shared<Page>(Page::create(0, PageType::Leaf, 1));
  PageId id = pages;
  for (auto _ : state) {
    cache.insert(id++, body);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SieveCacheInsertEvict)->Arg(256)->Arg(4096);

}  // namespace
}  // namespace orvanta
