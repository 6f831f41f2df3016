// A std::vector with an allocator of the project's own, whose unused capacity
// the address checker sees as out of bounds, as it does for a vector with the
// standard allocator: the standard library annotates only that one, so a read
// past size() within capacity of any other vector would pass unseen.
//
// Outside the address checker this is std::vector itself. Under it, the
// boundary between the used part of the block and its unusable rest moves
// with each call that changes the size or the block: before the call, up to
// as far as the call may write inside the block it has ("its reach"; the
// whole block when the call may give that block back, so that the allocator
// can wipe it whole); after it, to the new size. The cost is the distance the
// boundary moves: a push_back is O(1), as for the standard vector, and a new
// block is closed once. Calls that take another vector's block (move
// assignment, swap) open both blocks whole first. A block the allocator hands
// out is open.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <utility>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace orvanta {

#if !defined(__SANITIZE_ADDRESS__)
template <class T, class Alloc>
using AnnotatedVector = std::vector<T, Alloc>;
#else
template <class T, class Alloc>
class AnnotatedVector : public std::vector<T, Alloc> {
  using Base = std::vector<T, Alloc>;

 public:
  using typename Base::const_iterator;
  using typename Base::iterator;
  using typename Base::size_type;

  using Base::Base;
  AnnotatedVector() = default;
  AnnotatedVector(const AnnotatedVector& other) : Base(other) { close(); }
  // The block moves with its size, so its marks stay right.
  AnnotatedVector(AnnotatedVector&& other) noexcept = default;
  ~AnnotatedVector() { open(); }

  AnnotatedVector& operator=(const AnnotatedVector& other) {
    Reshape reshape(*this, kWhole);
    Base::operator=(other);
    return *this;
  }
  AnnotatedVector& operator=(AnnotatedVector&& other) noexcept {
    Reshape mine(*this, kWhole);
    Reshape theirs(other, kWhole);
    Base::operator=(std::move(other));
    return *this;
  }
  AnnotatedVector& operator=(std::initializer_list<T> values) {
    Reshape reshape(*this, kWhole);
    Base::operator=(values);
    return *this;
  }
  void swap(AnnotatedVector& other) noexcept {
    Reshape mine(*this, kWhole);
    Reshape theirs(other, kWhole);
    Base::swap(other);
  }
  friend void swap(AnnotatedVector& a, AnnotatedVector& b) noexcept { a.swap(b); }

  template <class... Args>
  void assign(Args&&... args) {
    Reshape reshape(*this, kWhole);
    Base::assign(std::forward<Args>(args)...);
  }
  void assign(std::initializer_list<T> values) {
    Reshape reshape(*this, kWhole);
    Base::assign(values);
  }
  void push_back(const T& value) {
    Reshape reshape(*this, 1);
    Base::push_back(value);
  }
  void push_back(T&& value) {
    Reshape reshape(*this, 1);
    Base::push_back(std::move(value));
  }
  template <class... Args>
  decltype(auto) emplace_back(Args&&... args) {
    Reshape reshape(*this, 1);
    return Base::emplace_back(std::forward<Args>(args)...);
  }
  template <class... Args>
  iterator emplace(const_iterator at, Args&&... args) {
    Reshape reshape(*this, 1);
    return Base::emplace(at, std::forward<Args>(args)...);
  }
  template <class... Args>
  iterator insert(const_iterator at, Args&&... args) {
    Reshape reshape(*this, kWhole);
    return Base::insert(at, std::forward<Args>(args)...);
  }
  iterator insert(const_iterator at, std::initializer_list<T> values) {
    Reshape reshape(*this, values.size());
    return Base::insert(at, values);
  }
  template <class... Args>
  iterator erase(Args&&... args) {
    Reshape reshape(*this, 0);
    return Base::erase(std::forward<Args>(args)...);
  }
  void pop_back() {
    Reshape reshape(*this, 0);
    Base::pop_back();
  }
  void clear() noexcept {
    Reshape reshape(*this, 0);
    Base::clear();
  }
  void resize(size_type n) {
    Reshape reshape(*this, n > Base::size() ? n - Base::size() : 0);
    Base::resize(n);
  }
  void resize(size_type n, const T& value) {
    Reshape reshape(*this, n > Base::size() ? n - Base::size() : 0);
    Base::resize(n, value);
  }
  void reserve(size_type n) {
    Reshape reshape(*this, kWhole);
    Base::reserve(n);
  }
  void shrink_to_fit() {
    Reshape reshape(*this, kWhole);
    Base::shrink_to_fit();
  }

 private:
  // A call's reach that takes in the whole block.
  static constexpr size_type kWhole = static_cast<size_type>(-1);

  // Opens the block as far as the call it spans may write, and closes what
  // lies past the size left after it.
  class Reshape {
   public:
    Reshape(AnnotatedVector& vector, size_type reach) noexcept
        : vector_(vector),
          block_(vector.data()),
          capacity_(vector.capacity()),
          open_to_(reach >= capacity_ - vector.size() ? capacity_ : vector.size() + reach) {
      vector_.move_boundary(vector_.size(), open_to_);
    }
    ~Reshape() {
      // A new block comes open whole.
      const bool same_block = vector_.data() == block_ && vector_.capacity() == capacity_;
      vector_.move_boundary(same_block ? open_to_ : vector_.capacity(), vector_.size());
    }
    Reshape(const Reshape&) = delete;
    Reshape& operator=(const Reshape&) = delete;

   private:
    AnnotatedVector& vector_;
    const T* block_;
    size_type capacity_;
    size_type open_to_;
  };

  // Moves the boundary between the usable and the unusable part of the
  // block from element `from` to element `to`.
  void move_boundary(size_type from, size_type to) noexcept {
    const T* begin = Base::data();
    if (begin == nullptr || from == to) return;
    __sanitizer_annotate_contiguous_container(begin, begin + Base::capacity(), begin + from, begin + to);
  }
  void open() noexcept { move_boundary(Base::size(), Base::capacity()); }
  void close() noexcept { move_boundary(Base::capacity(), Base::size()); }
};
#endif

}  // namespace orvanta
