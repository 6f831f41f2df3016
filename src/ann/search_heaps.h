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
  std::size_t capacity() const noexcept { return capacity_; }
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

// A four-way heap of distinct packed pairs whose first element is the one
// `First` orders before every other (the largest with std::greater, the
// smallest with std::less): half the levels of a binary heap, and a node's
// four children lie in one or two cache lines. Its layout differs from the
// binary heaps above, but it gives and evicts the same pairs. It keeps its
// pairs in the caller's vector (emptied first), so that a search can reuse
// memory it already has.
template <class First>
class FourWayHeap {
 public:
  explicit FourWayHeap(std::vector<PackedKeyId>& items) : items_(items) { items_.clear(); }
  void push(PackedKeyId value) {
    std::size_t hole = items_.size();
    items_.push_back(value);
    PackedKeyId* a = items_.data();
    while (hole > 0) {
      const std::size_t parent = (hole - 1) / 4;
      if (!First()(value, a[parent])) break;
      a[hole] = a[parent];
      hole = parent;
    }
    a[hole] = value;
  }
  // Replaces the first element by `value` and restores the order.
  void replace_first(PackedKeyId value) {
    PackedKeyId* a = items_.data();
    const std::size_t n = items_.size();
    std::size_t hole = 0;
    for (;;) {
      const std::size_t child = 4 * hole + 1;
      if (child >= n) break;
      std::size_t best = child;
      const std::size_t end = std::min(child + 4, n);
      for (std::size_t c = child + 1; c < end; ++c) best = First()(a[c], a[best]) ? c : best;
      if (!First()(a[best], value)) break;
      a[hole] = a[best];
      hole = best;
    }
    a[hole] = value;
  }
  PackedKeyId pop_first() {
    const PackedKeyId first = items_.front();
    const PackedKeyId last = items_.back();
    items_.pop_back();
    if (!items_.empty()) replace_first(last);
    return first;
  }
  PackedKeyId first() const { return items_.front(); }
  bool empty() const noexcept { return items_.empty(); }
  std::size_t size() const noexcept { return items_.size(); }
  std::span<const PackedKeyId> storage() const noexcept { return items_; }

 private:
  std::vector<PackedKeyId>& items_;
};

// KeyHeap's pairs on a four-way heap: of capacity c, refusing, once full,
// keys not below its largest, and evicting its largest (key, id) pair.
class WideKeyHeap {
 public:
  WideKeyHeap(std::size_t capacity, std::vector<PackedKeyId>& items)
      : capacity_(capacity), heap_(items) {}
  [[gnu::always_inline]] bool offer(std::uint32_t key, std::uint32_t id) {
    if (heap_.size() < capacity_) {
      heap_.push(pack_key_id(key, id));
      return true;
    }
    if (capacity_ == 0 || key >= packed_key(heap_.first())) return false;
    heap_.replace_first(pack_key_id(key, id));
    return true;
  }
  std::size_t size() const noexcept { return heap_.size(); }
  std::size_t capacity() const noexcept { return capacity_; }
  std::uint32_t largest_key() const { return packed_key(heap_.first()); }
  std::span<const PackedKeyId> storage() const noexcept { return heap_.storage(); }

 private:
  std::size_t capacity_;
  FourWayHeap<std::greater<PackedKeyId>> heap_;
};

// CandidateQueue's pairs on a four-way heap: the smallest pair first.
class WideCandidateQueue {
 public:
  explicit WideCandidateQueue(std::vector<PackedKeyId>& items) : heap_(items) {}
  [[gnu::always_inline]] void push(std::uint32_t key, std::uint32_t id) {
    heap_.push(pack_key_id(key, id));
  }
  bool empty() const noexcept { return heap_.empty(); }
  std::span<const PackedKeyId> storage() const noexcept { return heap_.storage(); }
  PackedKeyId pop() { return heap_.pop_first(); }

 private:
  FourWayHeap<std::less<PackedKeyId>> heap_;
};

}  // namespace orvanta::ann::detail
