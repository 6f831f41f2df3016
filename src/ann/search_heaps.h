// Bounded heaps of the searches (layer ann, internal). Binary heaps in the
// array layout; their storage order decides which of several equal keys
// survive, so every search walks them in that order.
//
// A (key, id) pair is held packed as key << 32 | id: the integer order of the
// packed form is the pair order (key, then id, both unsigned), so the heap
// algorithms make the same comparisons and leave the same layout as on pairs,
// with one integer comparison each.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace orvanta::ann::detail {

using PackedKeyId = std::uint64_t;

constexpr PackedKeyId pack_key_id(std::uint32_t key, std::uint32_t id) noexcept {
  return static_cast<PackedKeyId>(key) << 32 | id;
}
constexpr std::uint32_t packed_key(PackedKeyId p) noexcept {
  return static_cast<std::uint32_t>(p >> 32);
}
constexpr std::uint32_t packed_id(PackedKeyId p) noexcept { return static_cast<std::uint32_t>(p); }

// Max-heap of capacity c; a full heap takes a pair only with a strictly
// smaller key than its largest (ids are not consulted).
class KeyHeap {
 public:
  explicit KeyHeap(std::size_t capacity) : capacity_(capacity) {
    items_.reserve(std::min<std::size_t>(capacity, 1024));
  }
  // True when the pair was taken.
  [[gnu::always_inline]] bool offer(std::uint32_t key, std::uint32_t id) {
    if (items_.size() < capacity_) {
      items_.push_back(pack_key_id(key, id));
      std::push_heap(items_.begin(), items_.end());
      return true;
    }
    if (capacity_ == 0 || key >= packed_key(items_.front())) return false;
    std::pop_heap(items_.begin(), items_.end());
    items_.back() = pack_key_id(key, id);
    std::push_heap(items_.begin(), items_.end());
    return true;
  }
  std::size_t size() const noexcept { return items_.size(); }
  std::uint32_t largest_key() const { return packed_key(items_.front()); }
  std::span<const PackedKeyId> storage() const noexcept { return items_; }

 private:
  std::size_t capacity_;
  std::vector<PackedKeyId> items_;
};

// Min-heap of candidates.
class CandidateQueue {
 public:
  [[gnu::always_inline]] void push(std::uint32_t key, std::uint32_t id) {
    items_.push_back(pack_key_id(key, id));
    std::push_heap(items_.begin(), items_.end(), std::greater<PackedKeyId>());
  }
  bool empty() const noexcept { return items_.empty(); }
  // The heap array: the smallest pair first, its children at 1 and 2.
  std::span<const PackedKeyId> storage() const noexcept { return items_; }
  PackedKeyId pop() {
    std::pop_heap(items_.begin(), items_.end(), std::greater<PackedKeyId>());
    const PackedKeyId top = items_.back();
    items_.pop_back();
    return top;
  }

 private:
  std::vector<PackedKeyId> items_;
};

}  // namespace orvanta::ann::detail
