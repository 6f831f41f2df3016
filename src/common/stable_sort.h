// Stable merge sort that stays well-defined for comparators that are not strict
// weak orders.
//
// SQL value orders treat a NaN as equal to everything and compare INTEGER with
// REAL through a rounding conversion, so they are neither transitive nor
// consistent; std::sort, std::stable_sort and the ordered std containers may
// then read out of bounds or loop. This sort only ever asks "is the right element
// less than the left one?" while merging two runs by index, so every step stays
// inside the input whatever the comparator answers: the result is always a
// permutation of the input, sorted whenever the comparator is a real order, and
// equal elements keep their input order.
//
// The comparator `less(a, b)` returns true when a must come before b. A
// cancellation poll may be passed: it is called every kPollInterval comparisons
// and the sort stops (leaving the range a permutation of its input) as soon as it
// returns true; stable_sort_cancellable then returns false.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <utility>
#include <vector>

namespace orvanta {

namespace stable_sort_detail {

// Runs of at most this many elements are sorted by insertion sort first.
inline constexpr std::size_t kInsertionRun = 20;
// Comparisons between two polls of the cancellation callback.
inline constexpr std::size_t kPollInterval = 256;

template <class T, class Less, class Poll>
class Sorter {
 public:
  Sorter(Less& less, Poll& poll) : less_(less), poll_(poll) {}

  bool compare(const T& a, const T& b) {
    if (++since_poll_ >= kPollInterval) {
      since_poll_ = 0;
      if (poll_()) stopped_ = true;
    }
    return less_(a, b);
  }

  bool stopped() const noexcept { return stopped_; }

  // Insertion sort of data[lo, hi): moves an element left only past elements
  // that are strictly greater, so equal elements keep their order.
  void insertion(T* data, std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo + 1; i < hi && !stopped_; ++i) {
      std::size_t j = i;
      while (j > lo && compare(data[i], data[j - 1])) --j;
      if (j != i) std::rotate(data + j, data + i, data + i + 1);
    }
  }

  // Merges the sorted runs src[lo, mid) and src[mid, hi) into dst[lo, hi). A
  // right element is taken only when it is strictly less than the left one.
  void merge(T* src, T* dst, std::size_t lo, std::size_t mid, std::size_t hi) {
    std::size_t i = lo, j = mid, k = lo;
    while (i < mid && j < hi) {
      if (!stopped_ && compare(src[j], src[i])) {
        dst[k++] = std::move(src[j++]);
      } else {
        dst[k++] = std::move(src[i++]);
      }
    }
    while (i < mid) dst[k++] = std::move(src[i++]);
    while (j < hi) dst[k++] = std::move(src[j++]);
  }

 private:
  Less& less_;
  Poll& poll_;
  std::size_t since_poll_ = 0;
  bool stopped_ = false;
};

}  // namespace stable_sort_detail

// Sorts items in place; returns false when `poll` asked to stop.
template <class T, class Less, class Poll>
bool stable_sort_cancellable(std::vector<T>& items, Less less, Poll poll) {
  using namespace stable_sort_detail;
  const std::size_t n = items.size();
  Sorter<T, Less, Poll> sorter(less, poll);
  for (std::size_t lo = 0; lo < n; lo += kInsertionRun) {
    sorter.insertion(items.data(), lo, std::min(n, lo + kInsertionRun));
  }
  if (n <= kInsertionRun) return !sorter.stopped();

  std::vector<T> buffer(n);
  T* src = items.data();
  T* dst = buffer.data();
  for (std::size_t width = kInsertionRun; width < n; width *= 2) {
    for (std::size_t lo = 0; lo < n; lo += 2 * width) {
      const std::size_t mid = std::min(n, lo + width);
      const std::size_t hi = std::min(n, lo + 2 * width);
      sorter.merge(src, dst, lo, mid, hi);
    }
    std::swap(src, dst);
  }
  if (src != items.data()) std::move(src, src + n, items.data());
  return !sorter.stopped();
}

// Sorts items in place with a comparator that need not be a strict weak order.
template <class T, class Less>
void stable_sort(std::vector<T>& items, Less less) {
  stable_sort_cancellable(items, std::move(less), [] { return false; });
}

// Sorts with a three-way comparator returning a negative number, zero or a
// positive number (the SQL comparators' -1 / 0 / 1).
template <class T, class Cmp>
void stable_sort_three_way(std::vector<T>& items, Cmp cmp) {
  stable_sort(items, [&cmp](const T& a, const T& b) { return cmp(a, b) < 0; });
}

}  // namespace orvanta
