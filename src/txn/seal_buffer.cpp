#include "txn/seal_buffer.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

namespace orvanta {
namespace {

// At most this many idle buffers are kept: one per database committing at
// the same moment covers the usual process; more are freed on release.
constexpr std::size_t kPooledBuffers = 4;

struct PooledBuffer {
  std::unique_ptr<std::uint8_t[]> data;
  std::size_t size = 0;
};

struct SealBufferPool {
  std::mutex lock;
  std::vector<PooledBuffer> idle;
};

SealBufferPool& seal_buffer_pool() {
  static SealBufferPool* pool = new SealBufferPool();  // lives past static destruction
  return *pool;
}

}  // namespace

SealBuffer::SealBuffer(std::size_t bytes) {
  SealBufferPool& pool = seal_buffer_pool();
  {
    std::lock_guard hold(pool.lock);
    // The smallest idle buffer that fits, so that large ones stay for
    // large commits.
    auto best = pool.idle.end();
    for (auto it = pool.idle.begin(); it != pool.idle.end(); ++it)
      if (it->size >= bytes && (best == pool.idle.end() || it->size < best->size)) best = it;
    if (best != pool.idle.end()) {
      data_ = std::move(best->data);
      size_ = best->size;
      pool.idle.erase(best);
      return;
    }
  }
  data_.reset(new std::uint8_t[bytes]);  // left unset: see the header
  size_ = bytes;
}

SealBuffer::~SealBuffer() {
  if (!data_) return;
  SealBufferPool& pool = seal_buffer_pool();
  std::lock_guard hold(pool.lock);
  if (pool.idle.size() < kPooledBuffers) {
    pool.idle.push_back({std::move(data_), size_});
    return;
  }
  // Full: the larger buffers stay; the smallest is freed (with `data_`).
  auto smallest = std::min_element(pool.idle.begin(), pool.idle.end(),
                                   [](const PooledBuffer& a, const PooledBuffer& b) {
                                     return a.size < b.size;
                                   });
  if (smallest->size < size_) {
    std::swap(smallest->data, data_);
    std::swap(smallest->size, size_);
  }
}

std::size_t SealBuffer::pooled() {
  SealBufferPool& pool = seal_buffer_pool();
  std::lock_guard hold(pool.lock);
  return pool.idle.size();
}

}  // namespace orvanta
