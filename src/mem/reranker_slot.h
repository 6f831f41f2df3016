// The reranker slot of a memory engine: at most one cross-encoder with the
// strategy that combines its order with recall's fused order.
//
// Layer: mem. Written only by Memory::set_reranker, copied by recall. The
// slot's lock is held to swap or copy the three fields, never while a
// reranker runs; a copy keeps its own reference, so a recall that started
// before a swap finishes with the reranker it copied.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>

#include "common/held_objects.h"

namespace orvanta::mem {

class Reranker;

// Stored as its 32-bit code.
enum class RerankStrategy : std::uint32_t {
  Replace = 0,  // the reranker's order replaces the fused order
  Rrf = 1,      // reciprocal-rank fusion of both orders, damped by rrf_k
  None = 2,     // no reranker attached
};

// One consistent copy of the slot.
struct RerankerSetting {
  std::shared_ptr<Reranker> reranker;  // null exactly when strategy is None
  RerankStrategy strategy = RerankStrategy::None;
  float rrf_k = 0.0f;  // damping constant; meaningful with Rrf only
};

class RerankerSlot {
 public:
  RerankerSlot() = default;
  RerankerSlot(const RerankerSlot&) = delete;
  RerankerSlot& operator=(const RerankerSlot&) = delete;

  // Installs `setting`. The previous reranker is released after the lock is
  // left, so its destruction (possibly the last reference) never runs under it.
  void set(RerankerSetting setting);
  // A copy of the current setting, holding its own reference to the reranker.
  RerankerSetting read() const;
  // Visits the objects the reranker holds while the slot holds its only
  // reference; nothing while the slot is being written or a recall holds a
  // copy (its caller keeps the engine reachable meanwhile).
  int visit_held_objects(HeldObjectVisit visit, void* context) const;

 private:
  mutable std::shared_mutex lock_;
  RerankerSetting setting_;
};

}  // namespace orvanta::mem
