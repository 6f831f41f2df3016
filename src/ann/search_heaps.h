// Bounded heaps of the searches (layer ann, internal). Binary heaps in the
// array layout; their storage order decides which of several equal keys
// survive, so every search walks them in that order.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "ann/distance.h"

namespace orvanta::ann::detail {

using KeyId = std::pair<std::uint32_t, std::uint32_t>;  // (key, id)

// Max-heap of capacity c; a full heap takes a pair only with a strictly
// smaller key than its largest (ids are not consulted).
class KeyHeap {
 public:
  explicit KeyHeap(std::size_t capacity) : capacity_(capacity) {
    items_.reserve(std::min<std::size_t>(capacity, 1024));
  }
  // True when the pair was taken.
  bool offer(std::uint32_t key, std::uint32_t id) {
    if (items_.size() < capacity_) {
      items_.push_back({key, id});
      std::push_heap(items_.begin(), items_.end());
      return true;
    }
    if (capacity_ == 0 || key >= items_.front().first) return false;
    std::pop_heap(items_.begin(), items_.end());
    items_.back() = {key, id};
    std::push_heap(items_.begin(), items_.end());
    return true;
  }
  std::size_t size() const noexcept { return items_.size(); }
  std::uint32_t largest_key() const { return items_.front().first; }
  const std::vector<KeyId>& storage() const noexcept { return items_; }

 private:
  std::size_t capacity_;
  std::vector<KeyId> items_;
};

// Min-heap of candidates.
class CandidateQueue {
 public:
  void push(std::uint32_t key, std::uint32_t id) {
    items_.push_back({key, id});
    std::push_heap(items_.begin(), items_.end(), std::greater<KeyId>());
  }
  bool empty() const noexcept { return items_.empty(); }
  const KeyId& top() const { return items_.front(); }
  KeyId pop() {
    std::pop_heap(items_.begin(), items_.end(), std::greater<KeyId>());
    const KeyId top = items_.back();
    items_.pop_back();
    return top;
  }

 private:
  std::vector<KeyId> items_;
};

}  // namespace orvanta::ann::detail
