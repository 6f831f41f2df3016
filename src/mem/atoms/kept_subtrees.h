// What tree walks of the memory engine keep per committed subtree, so that a
// later walk re-reads only the paths a commit changed.
//
// Trees are copy-on-write: a commit that changes a row writes a new copy of
// its leaf and of every branch above it, each stamped with the commit's
// transaction id, and a committed page id's bytes change only when a later
// commit writes that id again, under its own, higher id. So the (page id,
// transaction id) on a committed page names its whole subtree's bytes for as
// long as the database stays open. The transaction id is needed: freed page
// ids are reused.
//
// Layer: mem.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "common/page_id.h"

namespace orvanta::mem {

// A committed subtree of one open database.
struct CommittedSubtree {
  std::uint64_t database = 0;  // TxnManager::manager_id
  PageId page = 0;
  std::uint64_t txn = 0;

  bool operator==(const CommittedSubtree&) const = default;

  std::size_t hash() const noexcept {
    std::uint64_t h = database * 0x9E3779B97F4A7C15ULL;
    h ^= ((std::uint64_t{page} << 32) ^ txn) * 0xC2B2AE3D27D4EB4FULL + (h << 6) + (h >> 2);
    return static_cast<std::size_t>(h ^ (h >> 29));
  }
};

// Mixes `value` into a hash started by CommittedSubtree::hash.
inline std::size_t mix_hash(std::size_t h, std::uint64_t value) noexcept {
  return h ^ (value * 0x632BE59BD9B4E019ULL + (h << 6) + (h >> 2));
}

// A bounded map of kept values, safe to share between threads. Each kept
// value is charged `kWeights` weights (rows, bytes, ...); when keeping one
// more would pass the entry bound or any weight's bound, everything kept goes
// first: a walk that finds nothing kept reads the pages, so starting over
// costs time, never answers.
template <class Key, class Value, class Hash, std::size_t kWeights>
class KeptSubtrees {
 public:
  using Weights = std::array<std::size_t, kWeights>;

  KeptSubtrees(std::size_t max_entries, Weights max_weights)
      : max_entries_(max_entries), max_weights_(max_weights) {}

  // Calls `use(const Value&)` under the lock with the value kept under `key`;
  // false when none is kept.
  template <class Use>
  bool find(const Key& key, Use&& use) const {
    std::lock_guard guard(lock_);
    const auto found = kept_.find(key);
    if (found == kept_.end()) return false;
    use(found->second);
    return true;
  }

  // Keeps `value` under `key` unless a value is kept there already.
  void keep(const Key& key, Value value, const Weights& weights) {
    std::lock_guard guard(lock_);
    bool full = kept_.size() >= max_entries_;
    for (std::size_t i = 0; i < kWeights; ++i) full |= used_[i] + weights[i] > max_weights_[i];
    if (full) {
      kept_.clear();
      used_ = {};
    }
    if (!kept_.try_emplace(key, std::move(value)).second) return;
    for (std::size_t i = 0; i < kWeights; ++i) used_[i] += weights[i];
  }

  std::size_t size() const {
    std::lock_guard guard(lock_);
    return kept_.size();
  }

 private:
  const std::size_t max_entries_;
  const Weights max_weights_;
  mutable std::mutex lock_;
  std::unordered_map<Key, Value, Hash> kept_;
  Weights used_{};
};

}  // namespace orvanta::mem
