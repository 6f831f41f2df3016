// NodeCacheSlot: room on an expression node for something a later stage
// derives from the node once and reuses for every row (the lookup index of a
// constant IN list).
//
// Layer: sql/frontend. The slot belongs to its node: a copied or assigned node
// starts empty, so a cache never outlives or leaves the node it was built
// from. Filling is thread-safe (the first install wins); a node is not edited
// once it has been evaluated.
#pragma once

#include <atomic>
#include <memory>

namespace orvanta::sql::frontend {

class NodeCache {
 public:
  virtual ~NodeCache() = default;
};

class NodeCacheSlot {
 public:
  NodeCacheSlot() = default;
  NodeCacheSlot(const NodeCacheSlot&) noexcept {}
  NodeCacheSlot& operator=(const NodeCacheSlot&) noexcept {
    delete cache_.exchange(nullptr, std::memory_order_acq_rel);
    return *this;
  }
  ~NodeCacheSlot() { delete cache_.load(std::memory_order_acquire); }

  const NodeCache* get() const noexcept { return cache_.load(std::memory_order_acquire); }
  // Keeps `made` unless another thread filled the slot first; returns what the
  // slot holds.
  const NodeCache* install(std::unique_ptr<NodeCache> made) const noexcept {
    NodeCache* expected = nullptr;
    if (cache_.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel)) return made.release();
    return expected;
  }

 private:
  mutable std::atomic<NodeCache*> cache_{nullptr};
};

}  // namespace orvanta::sql::frontend
