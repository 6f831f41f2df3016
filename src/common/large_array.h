// A zeroed array of trivially copyable values for large working sets read at
// random (graph out-lists, per-point flags): from about 1 MiB up it lives in a
// mapping of its own, asked to be backed by huge pages (map_large), so that a
// random read seldom misses the TLB; smaller arrays come from the heap.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include "common/large_mapping.h"

namespace orvanta {

template <class T>
class LargeArray {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

 public:
  LargeArray() = default;
  // Throws std::bad_alloc when the memory cannot be had.
  explicit LargeArray(std::size_t n) : size_(n), bytes_(n * sizeof(T)) {
    if (n == 0) return;
    if (bytes_ / sizeof(T) != n) throw std::bad_alloc();
    mapped_ = bytes_ >= kMapFrom;
    data_ = static_cast<T*>(mapped_ ? map_large(bytes_) : std::calloc(n, sizeof(T)));
    if (data_ == nullptr) throw std::bad_alloc();
  }
  LargeArray(LargeArray&& other) noexcept { swap(other); }
  LargeArray& operator=(LargeArray&& other) noexcept {
    LargeArray(std::move(other)).swap(*this);
    return *this;
  }
  LargeArray(const LargeArray&) = delete;
  LargeArray& operator=(const LargeArray&) = delete;
  ~LargeArray() {
    if (mapped_) {
      unmap_large(data_, bytes_);
    } else {
      std::free(data_);
    }
  }

  T* data() noexcept { return data_; }
  const T* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  T& operator[](std::size_t i) noexcept { return data_[i]; }
  const T& operator[](std::size_t i) const noexcept { return data_[i]; }
  void clear_all() noexcept {
    if (size_ != 0) std::memset(static_cast<void*>(data_), 0, bytes_);
  }
  // For an array read once front to back on its way out: the memory of the
  // elements before `n` goes back to the system (a mapped array's, in whole
  // huge pages; they read as zero again). The rest is left as it is.
  void release_before(std::size_t n) noexcept {
    const std::size_t upto = std::min(n, size_) * sizeof(T) / kReleaseStep * kReleaseStep;
    if (!mapped_ || upto <= released_) return;
    release_large_pages(reinterpret_cast<char*>(data_) + released_, upto - released_);
    released_ = upto;
  }

 private:
  static constexpr std::size_t kMapFrom = std::size_t{1} << 20;
  static constexpr std::size_t kReleaseStep = std::size_t{2} << 20;

  void swap(LargeArray& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(bytes_, other.bytes_);
    std::swap(mapped_, other.mapped_);
    std::swap(released_, other.released_);
  }

  T* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t bytes_ = 0;
  std::size_t released_ = 0;  // bytes from the start already given back
  bool mapped_ = false;
};

}  // namespace orvanta
