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

// std::push_heap and std::pop_heap as libstdc++ performs them (the same
// moves, so the same layout), with the larger-child choice of the sift-down
// taken without a branch: on search keys it goes either way about half the
// time, and the mispredictions cost more than the comparisons. `less` orders
// the heap (its largest element first).
template <class Less>
[[gnu::always_inline]] inline void heap_sift_up(PackedKeyId* a, std::ptrdiff_t hole,
                                                PackedKeyId value, Less less) {
  std::ptrdiff_t parent = (hole - 1) / 2;
  while (hole > 0 && less(a[parent], value)) {
    a[hole] = a[parent];
    hole = parent;
    parent = (hole - 1) / 2;
  }
  a[hole] = value;
}

// Fills the hole at the root of the len elements a[0 .. len) with value.
template <class Less>
[[gnu::always_inline]] inline void heap_sift_down(PackedKeyId* a, std::ptrdiff_t len,
                                                  PackedKeyId value, Less less) {
  std::ptrdiff_t hole = 0;
  std::ptrdiff_t child = 0;
  while (child < (len - 1) / 2) {
    child = 2 * (child + 1);
    child -= static_cast<std::ptrdiff_t>(less(a[child], a[child - 1]));
    a[hole] = a[child];
    hole = child;
  }
  if ((len & 1) == 0 && child == (len - 2) / 2) {
    child = 2 * (child + 1);
    a[hole] = a[child - 1];
    hole = child - 1;
  }
  heap_sift_up(a, hole, value, less);
}

// std::push_heap over a[0 .. n) after a[n - 1] was written.
template <class Less>
[[gnu::always_inline]] inline void heap_push(PackedKeyId* a, std::size_t n, Less less) {
  heap_sift_up(a, static_cast<std::ptrdiff_t>(n) - 1, a[n - 1], less);
}

// std::pop_heap over a[0 .. n): the largest element moves to a[n - 1].
template <class Less>
[[gnu::always_inline]] inline void heap_pop(PackedKeyId* a, std::size_t n, Less less) {
  if (n < 2) return;
  const PackedKeyId value = a[n - 1];
  a[n - 1] = a[0];
  heap_sift_down(a, static_cast<std::ptrdiff_t>(n) - 1, value, less);
}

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
      heap_push(items_.data(), items_.size(), std::less<PackedKeyId>());
      return true;
    }
    if (capacity_ == 0 || key >= packed_key(items_.front())) return false;
    // pop, then push of the new pair: the pop's last step writes the old
    // largest where the new pair goes, so it is skipped.
    const std::size_t n = items_.size();
    if (n > 1) {
      heap_sift_down(items_.data(), static_cast<std::ptrdiff_t>(n) - 1, items_[n - 1],
                     std::less<PackedKeyId>());
    }
    items_[n - 1] = pack_key_id(key, id);
    heap_push(items_.data(), n, std::less<PackedKeyId>());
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
    heap_push(items_.data(), items_.size(), std::greater<PackedKeyId>());
  }
  bool empty() const noexcept { return items_.empty(); }
  // The heap array: the smallest pair first, its children at 1 and 2.
  std::span<const PackedKeyId> storage() const noexcept { return items_; }
  PackedKeyId pop() {
    heap_pop(items_.data(), items_.size(), std::greater<PackedKeyId>());
    const PackedKeyId top = items_.back();
    items_.pop_back();
    return top;
  }

 private:
  std::vector<PackedKeyId> items_;
};

}  // namespace orvanta::ann::detail
